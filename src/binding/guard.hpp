// guard(): the one place where a C++ exception is stopped before it reaches the interpreter.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

namespace quorvel::py {

// Runs `body` and returns what it returns; std::bad_alloc becomes MemoryError and any other
// exception SystemError, since unwinding through the interpreter's C frames is undefined.
template <typename Body>
auto guard(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  using Return = decltype(body());
  if constexpr (std::is_pointer_v<Return>) {
    return nullptr;
  } else {
    return Return(-1);
  }
}

}  // namespace quorvel::py
