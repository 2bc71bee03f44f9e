// StringMemo: one str object per distinct table text, for the values that name or mean it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::py {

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

}  // namespace quorvel::py
