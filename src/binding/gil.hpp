// Core work with the GIL released: the guard that takes it back, and the exported buffer that
// keeps a bytes-like argument's octets in place meanwhile.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

namespace quorvel::py {

// Releases the GIL when made and by release(); takes it back by acquire() and when destroyed,
// also while an exception unwinds. Declared after every PyRef and BufferView of its scope, it
// is destroyed first, so those are dropped with the GIL held. While it is released, no Python
// object or API may be touched: only core records and views that the caller keeps alive.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { acquire(); }

  void acquire() {
    if (state_ == nullptr) return;
    PyEval_RestoreThread(state_);
    state_ = nullptr;
  }
  void release() {
    if (state_ == nullptr) state_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* state_;
};

// Runs work() with the GIL released and returns what it returns (built before the GIL is
// taken back, so it must be a core value).
template <typename Work>
auto without_gil(Work&& work) -> decltype(work()) {
  GilRelease released;
  return work();
}

// The octets of a bytes-like argument, exported from its object for as long as this lives:
// a bytearray, array or mmap refuses to resize or close (BufferError) while a view of it is
// exported, so the octets stay where they are while the GIL is released. Must be destroyed
// with the GIL held.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (buffer_.obj != nullptr) PyBuffer_Release(&buffer_);
  }

  // Exports the C-contiguous octets of `object`; false with TypeError "argument '{name}':
  // '{type}' object cannot be cast as 'bytes-like object'" for an object without the buffer
  // protocol, or CPython's BufferError for one that cannot give its octets in one piece.
  bool open(PyObject* object, const char* name);

  std::span<const std::uint8_t> octets() const {
    return {static_cast<const std::uint8_t*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
  }

 private:
  Py_buffer buffer_{};
};

}  // namespace quorvel::py
