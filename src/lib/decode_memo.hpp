// The objects that the DecodedValue objects of a decode share: one str per distinct table
// text (StringMemo) and one kind per distinct descriptor, flags and name (KindMemo).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/decoded_value.hpp"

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

// One str per distinct table text, keyed by the address of the text in the table set, so it
// must not outlive that set: a decode keeps one for its call, a Python TableSet one for its
// life (see TableSetObject), like _json.c's memo. Open addressing over a power-of-two table:
// every value asks for its name, so the lookup must cost a few instructions.
class StringMemo {
 public:
  StringMemo() : slots_(kInitialSlots) {}
  StringMemo(const StringMemo&) = delete;
  StringMemo& operator=(const StringMemo&) = delete;
  ~StringMemo() {
    for (const Slot& slot : slots_) Py_XDECREF(slot.object);
  }

  // A borrowed reference that lives as long as the memo; nullptr with an exception set.
  PyObject* get(const std::string* text) {
    std::size_t at = slot_of(text);
    if (slots_[at].key == text) return slots_[at].object;
    while (slots_[at].key != nullptr) {
      at = (at + 1) & (slots_.size() - 1);
      if (slots_[at].key == text) return slots_[at].object;
    }
    PyObject* object = new_str(*text);
    if (object == nullptr) return nullptr;
    slots_[at] = {text, object};
    if (++used_ * 2 > slots_.size()) grow();
    return object;
  }

 private:
  static constexpr std::size_t kInitialSlots = 256;
  struct Slot {
    const std::string* key = nullptr;
    PyObject* object = nullptr;  // owned
  };

  std::size_t slot_of(const std::string* text) const {
    // Table texts sit in separately allocated nodes: mix the address bits before masking.
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text));
    bits *= 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(bits >> 40) & (slots_.size() - 1);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key == nullptr) continue;
      std::size_t at = slot_of(slot.key);
      while (slots_[at].key != nullptr) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// One kind object per distinct (name, descriptor, flags) of the records wrapped, keyed by the
// address of the name in the table set; open addressing as in StringMemo. Every value asks for
// its kind, so the lookup must cost a few instructions.
class KindMemo {
 public:
  KindMemo() : slots_(kInitialSlots) {}
  KindMemo(const KindMemo&) = delete;
  KindMemo& operator=(const KindMemo&) = delete;
  ~KindMemo() {
    for (const Slot& slot : slots_) Py_XDECREF(slot.kind);
  }

  // A borrowed reference that lives as long as the memo; nullptr with an exception set.
  ValueKindObject* get(const DecodedValue& record, StringMemo& strings) {
    const Key key{record.name, record.descriptor, record.flags};
    std::size_t at = slot_of(key);
    while (slots_[at].kind != nullptr) {
      if (slots_[at].key == key) return slots_[at].kind;
      at = (at + 1) & (slots_.size() - 1);
    }
    PyObject* name = strings.get(record.name);
    if (name == nullptr) return nullptr;
    auto* kind = static_cast<ValueKindObject*>(PyObject_Malloc(sizeof(ValueKindObject)));
    if (kind == nullptr) {
      PyErr_NoMemory();
      return nullptr;
    }
    PyObject_Init(reinterpret_cast<PyObject*>(kind), &value_kind_type);
    kind->descriptor = record.descriptor;
    kind->flags = record.flags;
    kind->name = Py_NewRef(name);
    slots_[at] = {key, kind};
    if (++used_ * 2 > slots_.size()) grow();
    return kind;
  }

 private:
  static constexpr std::size_t kInitialSlots = 256;
  struct Key {
    const std::string* name = nullptr;
    std::uint32_t descriptor = 0;
    std::uint8_t flags = 0;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    ValueKindObject* kind = nullptr;  // owned; null marks an empty slot
  };

  std::size_t slot_of(const Key& key) const {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key.name));
    bits ^= (std::uint64_t{key.descriptor} << 8) | key.flags;
    bits *= 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(bits >> 40) & (slots_.size() - 1);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.kind == nullptr) continue;
      std::size_t at = slot_of(slot.key);
      while (slots_[at].kind != nullptr) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Both memos of one table set: a decode keeps one for its call, a Python TableSet one for its
// life, since the keys are addresses in the tables.
struct DecodeMemo {
  StringMemo strings;
  KindMemo kinds;

  ValueKindObject* kind(const DecodedValue& record) { return kinds.get(record, strings); }
};

}  // namespace quorvel::py
