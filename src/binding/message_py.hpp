// The Python BufrMessage object, shared with the entry points that take or return one.
#pragma once

#include <Python.h>

#include "message/message.hpp"

namespace quorvel::py {

// Embeds the record: the object owns it, and getters convert fields on access.
struct BufrMessageObject {
  PyObject_HEAD
  BufrMessage record;
};

// A new BufrMessage object that takes ownership of `record`; nullptr with an exception set.
PyObject* wrap_bufr_message(BufrMessage record);

// The record of an object known to be a BufrMessage (checked by convert_instance).
inline const BufrMessage& bufr_message_record(PyObject* object) {
  return reinterpret_cast<BufrMessageObject*>(object)->record;
}

}  // namespace quorvel::py
