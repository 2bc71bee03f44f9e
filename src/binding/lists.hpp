// Python lists of integers built from C++ sequences.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <vector>

#include "binding/py_ref.hpp"

namespace quorvel::py {

// A new list of Python ints holding `numbers`; nullptr with the exception set on failure.
template <std::integral T>
PyObject* int_list(const std::vector<T>& numbers) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    PyObject* item = nullptr;
    if constexpr (std::signed_integral<T>) {
      item = PyLong_FromLongLong(static_cast<long long>(numbers[i]));
    } else {
      item = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(numbers[i]));
    }
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace quorvel::py
