// The objects that the DecodedValue objects of a decode share: one str per distinct table
// text (StringMemo) and one kind per distinct descriptor, flags and name (KindMemo).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/decoded_value.hpp"

namespace quorvel::py {

// What many values of a decode have in common, shared by them so that each value object holds
// only its own numbers and label. Never seen from Python.
struct ValueKindObject {
  PyObject_HEAD
  std::uint32_t descriptor;
  std::uint8_t flags;  // the DecodedValueFlag bits of the values
  PyObject* name;      // never null
};

extern PyTypeObject value_kind_type;

inline PyObject* new_str(std::string_view text) {
  // Table texts are checked UTF-8 when loaded; "replace" keeps a stray octet from failing
  // the whole call all the same.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A new object of a static type that is outside the garbage collector and never subclassed:
// PyObject_New without its per-call checks. Its fields are the caller's to fill; nullptr with
// MemoryError set.
template <typename Object>
Object* new_plain_object(PyTypeObject* type) {
  auto* object = static_cast<Object*>(PyObject_Malloc(sizeof(Object)));
  if (object == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyObject_Init(reinterpret_cast<PyObject*>(object), type);
  return object;
}

// Owned Python objects by key, in open addressing over a power-of-two table: every decoded
// value asks for its kind and many for a meaning, so a lookup must cost a few instructions.
// `Hash` mixes a key into 64 bits whose high half is used.
template <typename Key, typename Object, typename Hash>
class ObjectMemo {
 public:
  ObjectMemo() : slots_(kInitialSlots) {}
  ObjectMemo(const ObjectMemo&) = delete;
  ObjectMemo& operator=(const ObjectMemo&) = delete;
  ~ObjectMemo() {
    for (const Slot& slot : slots_) Py_XDECREF(reinterpret_cast<PyObject*>(slot.object));
  }

  // The object of `key`, made by make() (a new reference, or nullptr with an exception set)
  // the first time; a borrowed reference that lives as long as the memo.
  template <typename Make>
  Object* get(const Key& key, Make&& make) {
    std::size_t at = slot_of(key);
    while (slots_[at].object != nullptr) {
      if (slots_[at].key == key) return slots_[at].object;
      at = (at + 1) & (slots_.size() - 1);
    }
    Object* object = make();
    if (object == nullptr) return nullptr;
    slots_[at] = {key, object};
    if (++used_ * 2 > slots_.size()) grow();
    return object;
  }

 private:
  static constexpr std::size_t kInitialSlots = 256;
  struct Slot {
    Key key{};
    Object* object = nullptr;  // owned; null marks an empty slot
  };

  std::size_t slot_of(const Key& key) const {
    const std::uint64_t hashed = Hash{}(key);
    const std::uint64_t bits = hashed * 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(bits >> 40) & (slots_.size() - 1);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.object == nullptr) continue;
      std::size_t at = slot_of(slot.key);
      while (slots_[at].object != nullptr) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Table texts and names sit in separately allocated nodes; their addresses are the keys.
struct AddressHash {
  std::uint64_t operator()(const std::string* text) const {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text));
  }
};

// One str per distinct table text, keyed by the address of the text in the table set, so it
// must not outlive that set: a decode keeps one for its call, a Python TableSet one for its
// life (see TableSetObject), like _json.c's memo.
class StringMemo {
 public:
  // A borrowed reference that lives as long as the memo; nullptr with an exception set.
  PyObject* get(const std::string* text) {
    return memo_.get(text, [&] { return new_str(*text); });
  }

 private:
  ObjectMemo<const std::string*, PyObject, AddressHash> memo_;
};

// One kind object per distinct (name, descriptor, flags) of the records wrapped, keyed by the
// address of the name in the table set.
class KindMemo {
 public:
  // A borrowed reference that lives as long as the memo; nullptr with an exception set.
  ValueKindObject* get(const DecodedValue& record, StringMemo& strings) {
    return memo_.get(Key{record.name, record.descriptor, record.flags}, [&]() -> ValueKindObject* {
      PyObject* name = strings.get(record.name);
      if (name == nullptr) return nullptr;
      auto* kind = new_plain_object<ValueKindObject>(&value_kind_type);
      if (kind == nullptr) return nullptr;
      kind->descriptor = record.descriptor;
      kind->flags = record.flags;
      kind->name = Py_NewRef(name);
      return kind;
    });
  }

 private:
  struct Key {
    const std::string* name = nullptr;
    std::uint32_t descriptor = 0;
    std::uint8_t flags = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::uint64_t operator()(const Key& key) const {
      return AddressHash{}(key.name) ^ ((std::uint64_t{key.descriptor} << 8) | key.flags);
    }
  };
  ObjectMemo<Key, ValueKindObject, KeyHash> memo_;
};

// Both memos of one table set: a decode keeps one for its call, a Python TableSet one for its
// life, since the keys are addresses in the tables.
struct DecodeMemo {
  StringMemo strings;
  KindMemo kinds;

  ValueKindObject* kind(const DecodedValue& record) { return kinds.get(record, strings); }
};

}  // namespace quorvel::py
