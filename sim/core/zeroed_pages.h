#pragma once
// A fixed array of n objects of a plain type whose all-zero bytes are a valid value, kept
// in anonymous pages of its own: a page holds memory only once an element on it has been
// written, so a large, sparsely used table (a decode cache for every halfword of flash,
// of which the firmware runs a few kilobytes) costs what is used of it. clear() gives the
// pages back, every element zero again.
#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace sim {

template <typename T>
class ZeroedPages {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit ZeroedPages(std::size_t n) : n_(n) {
    void* p = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
  }
  ~ZeroedPages() { ::munmap(data_, bytes()); }
  ZeroedPages(const ZeroedPages&) = delete;
  ZeroedPages& operator=(const ZeroedPages&) = delete;

  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return n_; }
  // Every element zero, and no page held any longer.
  void clear() { ::madvise(data_, bytes(), MADV_DONTNEED); }

 private:
  std::size_t bytes() const { return n_ * sizeof(T); }
  std::size_t n_;
  T* data_ = nullptr;
};

}  // namespace sim
