// A growing byte buffer for the walk's listings.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace qj {

// Grows by realloc, which can move a large block by remapping its pages instead of copying
// them into fresh ones: a listing of a huge directory is then written once, not once per
// doubling. A copy is made just as large as its content.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes& o) {
    if (o.size_ == 0) return;
    data_ = static_cast<char*>(std::malloc(o.size_));
    if (data_ == nullptr) throw std::bad_alloc();
    std::memcpy(data_, o.data_, o.size_);
    size_ = capacity_ = o.size_;
  }
  Bytes(Bytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  Bytes& operator=(Bytes o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~Bytes() { std::free(data_); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  char operator[](std::size_t i) const { return data_[i]; }

  void clear() { size_ = 0; }
  // Room for n bytes in all, taken exactly.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = n;
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    if (capacity_ - size_ < s.size()) grow(s.size());
    std::memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }

 private:
  void grow(std::size_t more) {
    std::size_t want = capacity_ < 256 ? 256 : capacity_ * 2;
    while (want - size_ < more) want *= 2;
    void* p = std::realloc(data_, want);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = want;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qj
