// Cancellation: a CancelSource ends a piece of work; the CancelTokens handed out by it tell the
// work that it should stop. A token can be linked to a parent, so cancelling the process-wide
// shutdown source also cancels every request token derived from it.
//
// Thread safety: all operations may be called from any thread. Callbacks run on the thread that
// cancels (or at once, on the registering thread, when already cancelled); they must be short and
// must not block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace acs {

namespace internal {
struct CancelState;
}

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;

  bool cancelled() const;

  // Waits until cancelled or until `d` has passed; returns true when cancelled.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  // Waits until cancelled.
  void Wait() const;

  // Registers `fn` to run once at cancellation. Returns an id for Unregister (0 when the token can
  // never be cancelled or was already cancelled, in which case fn has already run).
  uint64_t OnCancel(std::function<void()> fn) const;
  // Removes the callback. When cancellation is running it right now on another thread, waits until
  // it has returned, so what it uses may go as soon as this returns; call it holding no lock that
  // the callback takes.
  void Unregister(uint64_t id) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<internal::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  // A source that is also cancelled when `parent` is.
  explicit CancelSource(const CancelToken& parent);
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  void Cancel();
  bool cancelled() const;
  CancelToken token() const;

 private:
  std::shared_ptr<internal::CancelState> state_;
  CancelToken parent_;
  uint64_t parent_registration_ = 0;
};

// Unregisters a cancellation callback when it goes out of scope.
class CancelRegistration {
 public:
  CancelRegistration(const CancelToken& token, std::function<void()> fn)
      : token_(token), id_(token.OnCancel(std::move(fn))) {}
  ~CancelRegistration() { token_.Unregister(id_); }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  CancelToken token_;
  uint64_t id_;
};

}  // namespace acs
