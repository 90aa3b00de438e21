// FrozenMap: a map that is built once and then only read, as the snapshot's tables are. Its
// entries lie in one array sorted by key, with no node, hash or bucket beside each: a table of a
// site's persons costs what its entries hold and no more. Lookups are binary searches.
//
// Building: Add appends in any order and Seal sorts once (the last entry added under a key wins,
// as an assignment would); until Seal, lookups do not see what Add appended. operator[], emplace
// and insert keep the order as they go (each a move of the entries after it), for small tables
// and tests. Not thread-safe while being built; a sealed map may be read from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace acs::behavior::runtime {

template <class K, class V, class Less = std::less<>>
class FrozenMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FrozenMap() = default;
  FrozenMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) Add(e.first, e.second);
    Seal();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }
  // The entries the array has room for (once sealed: its size).
  size_t capacity() const { return entries_.capacity(); }

  template <class Q>
  const_iterator find(const Q& key) const {
    auto it = LowerBound(key);
    return it != entries_.end() && !Less{}(key, it->first) ? it : entries_.end();
  }
  template <class Q>
  iterator find(const Q& key) {
    auto it = LowerBound(key);
    return it != entries_.end() && !Less{}(key, it->first) ? it : entries_.end();
  }
  template <class Q>
  size_t count(const Q& key) const {
    return find(key) == end() ? 0 : 1;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find(key) != end();
  }
  template <class Q>
  const V& at(const Q& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FrozenMap::at");
    return it->second;
  }

  V& operator[](const K& key) { return emplace(key, V()).first->second; }
  template <class KK, class VV>
  std::pair<iterator, bool> emplace(KK&& key, VV&& value) {
    auto it = LowerBound(key);
    if (it != entries_.end() && !Less{}(key, it->first)) return {it, false};
    return {entries_.emplace(it, std::forward<KK>(key), std::forward<VV>(value)), true};
  }
  std::pair<iterator, bool> insert(value_type entry) {
    return emplace(std::move(entry.first), std::move(entry.second));
  }

  // Appends an entry without sorting (see the file comment); Seal makes it visible.
  void Add(K key, V value) { entries_.emplace_back(std::move(key), std::move(value)); }
  // Sorts what Add appended, keeps the last entry of each key and gives back the spare capacity.
  void Seal() {
    const auto by_key = [](const value_type& a, const value_type& b) {
      return Less{}(a.first, b.first);
    };
    if (!std::is_sorted(entries_.begin(), entries_.end(), by_key))
      std::stable_sort(entries_.begin(), entries_.end(), by_key);
    // Of equal keys the last one stays: move it onto the first, then drop the rest.
    auto out = entries_.begin();
    for (auto in = entries_.begin(); in != entries_.end();) {
      auto last = in;
      while (std::next(last) != entries_.end() && !Less{}(in->first, std::next(last)->first))
        ++last;
      if (out != last) *out = std::move(*last);
      ++out;
      in = std::next(last);
    }
    entries_.erase(out, entries_.end());
    entries_.shrink_to_fit();
  }

 private:
  template <class Q>
  const_iterator LowerBound(const Q& key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, const Q& k) { return Less{}(e.first, k); });
  }
  template <class Q>
  iterator LowerBound(const Q& key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, const Q& k) { return Less{}(e.first, k); });
  }

  std::vector<value_type> entries_;
};

}  // namespace acs::behavior::runtime
