/*
 * Splits a multipart body into parts while holding only a window of it: Fill appends chunks to
 * buf_, and pos_ marks the first byte not yet consumed. NextPart drains the current part, reads
 * the boundary line and then the part's headers; Read hands out data up to the next delimiter and
 * leaves pos_ on the "--" of the boundary, where NextPart goes on. Since a delimiter may be split
 * between two chunks, bytes that could begin one are held back until more arrive. The first error
 * is kept in error_ and returned by later calls.
 */
#include "common/http/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace acs::http {
namespace {

constexpr size_t kReadChunk = 32 * 1024;

std::string_view TrimLws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Walks the parameters after the first ';' and returns the first whose lower-cased key equals
// name, so name itself must be lower case. A ';' inside quotes does not end a value: for
// `form-data; name="a;b"`, "name" gives a;b. A missing parameter and an empty one both give "".
std::string HeaderParam(std::string_view value, std::string_view name) {
  // Skip the leading token (the media type or disposition type).
  size_t i = value.find(';');
  if (i == std::string_view::npos) return "";
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return "";
    std::string key(TrimLws(value.substr(i, eq - i)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash makes the next character literal, so \" adds a quote to the value instead of
        // ending it.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
        ++i;
      }
      ++i;  // closing quote
      // With no closing quote, i is now one past the end; min brings it back into range and the
      // value is the rest of the text.
      size_t semi = value.find(';', std::min(i, value.size()));
      i = semi == std::string_view::npos ? value.size() : semi;
    } else {
      size_t semi = value.find(';', i);
      size_t end = semi == std::string_view::npos ? value.size() : semi;
      v = std::string(TrimLws(value.substr(i, end - i)));
      i = end;
    }
    if (key == name) return v;
  }
  return "";
}

std::string MultipartPart::FormName() const {
  std::string cd = headers.Get("Content-Disposition");
  std::string_view type = TrimLws(std::string_view(cd).substr(0, cd.find(';')));
  if (!EqualFoldAscii(type, "form-data")) return "";
  return HeaderParam(cd, "name");
}

// Reduces a client's path to a bare name: "dir/a.bin" gives "a.bin" and "a/b/" gives "b". What
// leaves no usable name, such as "/", "." or "..", gives "" just like a missing filename.
std::string MultipartPart::FileName() const {
  std::string f = HeaderParam(headers.Get("Content-Disposition"), "filename");
  if (f.empty()) return "";
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  size_t slash = f.rfind('/');
  if (slash != std::string::npos) f = f.substr(slash + 1);
  if (f.empty() || f == "." || f == "..") return "";
  return f;
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits)
    : body_(body),
      dash_boundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      limits_(limits) {}

// At the end of the body this returns Ok without adding bytes, so loops must test body_eof_ before
// calling it or they would spin. It may move or reallocate buf_, so views into it must be rebuilt
// afterwards.
Status MultipartReader::Fill() {
  if (body_eof_) return Status::Ok();
  // Dropping consumed bytes only once they fill half the buffer keeps the cost of moving the rest
  // low.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto r = body_.Read(buf_.data() + old, kReadChunk);
  if (!r.ok()) {
    buf_.resize(old);
    return r.status();
  }
  buf_.resize(old + *r);
  if (*r == 0) body_eof_ = true;
  total_ += *r;
  if (total_ > limits_.max_total_bytes) {
    return ResourceExhaustedError("multipart: body larger than " +
                                  std::to_string(limits_.max_total_bytes) + " bytes");
  }
  return Status::Ok();
}

// Consumes one boundary line; true means a part follows, false that the closing boundary was met.
// Only the first call may skip text before the boundary; later ones must find it exactly at pos_,
// where Read left it.
Result<bool> MultipartReader::ReadBoundaryLine(bool first) {
  auto avail = [&] { return buf_.size() - pos_; };
  if (first) {
    // Skip the preamble: the first boundary starts the body or follows a line break.
    for (;;) {
      std::string_view view(buf_.data() + pos_, avail());
      if (view.starts_with(dash_boundary_)) break;
      size_t at = view.find(delimiter_);
      if (at != std::string_view::npos) {
        // Skips the line break too, so that pos_ stands on "--" as in the other case.
        pos_ += at + 2;
        break;
      }
      if (view.size() >= dash_boundary_.size() && view.size() >= delimiter_.size()) {
        // Drops text that cannot belong to a delimiter but keeps its length less one. For boundary
        // "AB" the delimiter has 6 bytes, so the last 5 stay in case they begin one.
        pos_ += view.size() - (delimiter_.size() - 1);
      }
      if (body_eof_) return InvalidArgumentError("multipart: no boundary found in the body");
      ACS_RETURN_IF_ERROR(Fill());
    }
  }
  // "--boundary" then "--" (the end) or optional blanks and a line break.
  while (avail() < dash_boundary_.size() + 2 && !body_eof_) ACS_RETURN_IF_ERROR(Fill());
  std::string_view view(buf_.data() + pos_, avail());
  if (view.substr(0, dash_boundary_.size()) != dash_boundary_) {
    return InvalidArgumentError("multipart: expected a boundary");
  }
  pos_ += dash_boundary_.size();
  view = std::string_view(buf_.data() + pos_, avail());
  if (view.substr(0, 2) == "--") {
    finished_ = true;
    return false;
  }
  for (;;) {
    view = std::string_view(buf_.data() + pos_, avail());
    size_t k = 0;
    while (k < view.size() && (view[k] == ' ' || view[k] == '\t')) ++k;
    if (k < view.size()) {
      if (view.substr(k, 2) == "\r\n") {
        pos_ += k + 2;
        return true;
      }
      if (view[k] == '\n') {
        pos_ += k + 1;
        return true;
      }
      // A '\r' as the last buffered byte is not yet an error: its '\n' may come with the next
      // chunk.
      if (view[k] != '\r' || k + 1 < view.size()) {
        return InvalidArgumentError("multipart: garbage after the boundary");
      }
    }
    // Bounds the blanks after a boundary, which would otherwise be buffered up to the body limit.
    if (k > 256) return InvalidArgumentError("multipart: garbage after the boundary");
    if (body_eof_) return InvalidArgumentError("multipart: unexpected EOF after the boundary");
    ACS_RETURN_IF_ERROR(Fill());
  }
}

Status MultipartReader::ReadPartHeaders() {
  part_ = MultipartPart{};
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    size_t end;
    size_t skip;
    // A line break right after the boundary line means a part without headers. It has to be tested
    // first, as the search for an empty line would run on into the part's data.
    if (view.substr(0, 2) == "\r\n") {
      end = 0;
      skip = 2;
    } else {
      end = view.find("\r\n\r\n");
      skip = 4;
    }
    if (end != std::string_view::npos) {
      if (end > limits_.max_header_bytes) {
        return ResourceExhaustedError("multipart: part headers larger than " +
                                      std::to_string(limits_.max_header_bytes) + " bytes");
      }
      std::string_view block = view.substr(0, end);
      while (!block.empty()) {
        size_t nl = block.find("\r\n");
        std::string_view line = block.substr(0, nl);
        // The last line has no line break of its own, because the block ends before the
        // "\r\n\r\n"; an empty block then ends the loop.
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
          return InvalidArgumentError("multipart: malformed part header line");
        }
        part_.headers.Add(std::string(TrimLws(line.substr(0, colon))),
                          std::string(TrimLws(line.substr(colon + 1))));
      }
      pos_ += end + skip;
      return Status::Ok();
    }
    // Headers of exactly the allowed size plus their 4-byte end still fit. More bytes than that
    // without an end prove the limit passed, so reading stops.
    if (view.size() > limits_.max_header_bytes + 4) {
      return ResourceExhaustedError("multipart: part headers larger than " +
                                    std::to_string(limits_.max_header_bytes) + " bytes");
    }
    if (body_eof_) return InvalidArgumentError("multipart: unexpected EOF in part headers");
    ACS_RETURN_IF_ERROR(Fill());
  }
}

Result<bool> MultipartReader::NextPart() {
  if (!error_.ok()) return error_;
  if (finished_) return false;
  auto fail = [&](Status s) -> Result<bool> {
    error_ = s;
    return s;
  };
  // Unread data is read and thrown away to reach the next boundary. It still counts toward
  // max_part_bytes, so skipping an oversized part fails as well.
  if (in_part_ && !part_done_) {
    char scratch[8192];
    for (;;) {
      auto r = Read(scratch, sizeof(scratch));
      // Not passed through fail because Read has already stored the error.
      if (!r.ok()) return r.status();
      if (*r == 0) break;
    }
  }
  auto more = ReadBoundaryLine(!started_);
  started_ = true;
  if (!more.ok()) return fail(more.status());
  if (!*more) {
    in_part_ = false;
    return false;
  }
  // The closing boundary returned above and is not counted, so exactly max_parts parts are
  // accepted.
  if (++parts_ > limits_.max_parts) {
    return fail(ResourceExhaustedError("multipart: more than " + std::to_string(limits_.max_parts) +
                                       " parts"));
  }
  Status s = ReadPartHeaders();
  if (!s.ok()) return fail(s);
  in_part_ = true;
  part_done_ = false;
  part_bytes_ = 0;
  return true;
}

// Returns as soon as some data is available, so fewer than n bytes does not mean the end; only 0
// does. n == 0 also returns 0, so callers must pass a real buffer size to detect the end.
Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (!error_.ok()) return error_;
  if (!in_part_ || part_done_ || n == 0) return size_t{0};
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = view.find(delimiter_);
    size_t deliver = 0;
    if (at != std::string_view::npos) {
      if (at == 0) {
        part_done_ = true;
        pos_ += 2;  // the line break before "--boundary" belongs to the delimiter
        return size_t{0};
      }
      deliver = std::min(n, at);
    } else if (view.size() >= delimiter_.size()) {
      // Without a delimiter in view, all but its length less one is certain to be data: with a
      // 6-byte delimiter and 100 buffered bytes, 95 may go out. A shorter view delivers nothing
      // and waits for Fill.
      deliver = std::min(n, view.size() - (delimiter_.size() - 1));
    }
    if (deliver > 0) {
      part_bytes_ += deliver;
      // Checked before the copy, so bytes past the limit never reach the caller; a part of exactly
      // the limit passes.
      if (part_bytes_ > limits_.max_part_bytes) {
        error_ =
            ResourceExhaustedError("multipart: part \"" + part_.FormName() + "\" larger than " +
                                   std::to_string(limits_.max_part_bytes) + " bytes");
        return error_;
      }
      std::memcpy(buf, view.data(), deliver);
      pos_ += deliver;
      return deliver;
    }
    // A part must be closed by a delimiter, so a body cut short is an error and not a shorter
    // part.
    if (body_eof_) {
      error_ = InvalidArgumentError("multipart: unexpected EOF in part data");
      return error_;
    }
    Status s = Fill();
    if (!s.ok()) {
      error_ = s;
      return s;
    }
  }
}

// Memory use is bounded by max_part_bytes, which Read enforces. On an error the data gathered so
// far is dropped.
Result<std::string> MultipartReader::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    ACS_ASSIGN_OR_RETURN(size_t n, Read(buf, sizeof(buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string_view type = TrimLws(content_type.substr(0, content_type.find(';')));
  // "multipart/" has 10 characters; any subtype after it is accepted, in any letter case.
  if (type.size() < 10 || !EqualFoldAscii(type.substr(0, 10), "multipart/")) {
    return InvalidArgumentError("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty() || boundary.size() > 70) {
    return InvalidArgumentError("no multipart boundary param in Content-Type");
  }
  return boundary;
}

// Reads no part yet: the constructor only stores the reference to the body, and NextPart does the
// first read.
Result<MultipartReader> NewMultipartReader(Request& r, MultipartLimits limits) {
  ACS_ASSIGN_OR_RETURN(std::string boundary, MultipartBoundary(r.headers.Get("Content-Type")));
  return MultipartReader(r.Body(), std::move(boundary), limits);
}

}  // namespace acs::http
