// TableSet, ElementDefinition and SequenceDefinition: the Python face of the table set, its
// static constructors and expansion.
#include "binding/table_set_py.hpp"

#include <Python.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/gil.hpp"
#include "binding/guard.hpp"
#include "binding/lists.hpp"
#include "binding/message_py.hpp"
#include "binding/py_ref.hpp"
#include "tables/bundle.hpp"
#include "tables/expand.hpp"
#include "tables/loaders.hpp"

namespace quorvel::py {

namespace {

// Each object holds its own copy of the definition, because `wrap` takes the record by value from
// the entry in the table set; the object therefore stays valid after the TableSet that produced it
// is freed.
struct ElementDefinitionObject {
  PyObject_HEAD
  ElementDefinition record;
};

// Holds its own copy of a sequence definition, made in the same way as for ElementDefinitionObject
// and with the same independence from the TableSet.
struct SequenceDefinitionObject {
  PyObject_HEAD
  SequenceDefinition record;
};

// The cast is valid because PyObject_HEAD is the first member of each object struct. Callers must
// pass an object of the matching type, since nothing here checks it.
template <typename Object>
Object* object_of(PyObject* self) {
  return reinterpret_cast<Object*>(self);
}

// A new object of `type` holding `record`, moved in.
template <typename Object, typename Record>
PyObject* wrap(PyTypeObject* type, Record record) {
  // tp_alloc returns memory with the record still unconstructed. The record's strings and vectors
  // only become usable through the construct_at on the next lines; reading them before that would
  // be undefined.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Moves the by-value parameter into place, so the copy made at the call site is the only copy
  // made.
  std::construct_at(&object_of<Object>(self)->record, std::move(record));
  return self;
}

// destroy_at runs the record's destructor, which frees its owned strings and vectors; tp_free
// alone would leak them. It must come before tp_free, which releases the memory the record lives
// in.
template <typename Object>
void dealloc(PyObject* self) {
  std::destroy_at(&object_of<Object>(self)->record);
  Py_TYPE(self)->tp_free(self);
}

// Every text of a table set was checked as UTF-8 when read; "replace" only keeps a fault
// there from turning into an exception on attribute access.
PyObject* to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// ElementDefinition

const ElementDefinition& element_of(PyObject* self) {
  return object_of<ElementDefinitionObject>(self)->record;
}

// Each getter builds a new Python int or str from the record on every access; nothing is cached on
// the object.
PyObject* element_definition_get_code(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(element_of(self).code);
}
PyObject* element_definition_get_abbreviation(PyObject* self, void*) {
  return to_str(element_of(self).abbreviation);
}
PyObject* element_definition_get_element_type(PyObject* self, void*) {
  return to_str(element_of(self).element_type);
}
PyObject* element_definition_get_name(PyObject* self, void*) {
  return to_str(element_of(self).name);
}
PyObject* element_definition_get_unit(PyObject* self, void*) {
  return to_str(element_of(self).unit);
}
PyObject* element_definition_get_scale(PyObject* self, void*) {
  return PyLong_FromLong(element_of(self).scale);
}
// The reference is converted as a signed long long, so negative references come through with their
// sign.
PyObject* element_definition_get_reference(PyObject* self, void*) {
  return PyLong_FromLongLong(element_of(self).reference);
}
PyObject* element_definition_get_width(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(element_of(self).width);
}

// The repr shows only the code and the name; the other six fields are left out.
PyObject* element_definition_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const ElementDefinition& element = element_of(self);
    std::string text = "ElementDefinition(";
    append_code(text, element.code);
    text += ", name=";
    append_quoted(text, element.name);
    text += ')';
    return to_str(text);
  });
}

// Every setter slot is null, so all eight attributes are read-only and assigning to one raises
// AttributeError. The all-null entry ends the table.
PyGetSetDef element_definition_getset[] = {
    {"code", element_definition_get_code, nullptr, nullptr, nullptr},
    {"abbreviation", element_definition_get_abbreviation, nullptr, nullptr, nullptr},
    {"element_type", element_definition_get_element_type, nullptr, nullptr, nullptr},
    {"name", element_definition_get_name, nullptr, nullptr, nullptr},
    {"unit", element_definition_get_unit, nullptr, nullptr, nullptr},
    {"scale", element_definition_get_scale, nullptr, nullptr, nullptr},
    {"reference", element_definition_get_reference, nullptr, nullptr, nullptr},
    {"width", element_definition_get_width, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// SequenceDefinition

const SequenceDefinition& sequence_of(PyObject* self) {
  // Valid only on SequenceDefinition objects, as with element_of.
  return object_of<SequenceDefinitionObject>(self)->record;
}

PyObject* sequence_definition_get_code(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(sequence_of(self).code);
}

// A new list on every access, so changing it changes nothing else.
PyObject* sequence_definition_get_members(PyObject* self, void*) {
  return int_list(sequence_of(self).members);
}

// The loop puts ", " before every member except the first. Members 1 and 2 give "members=[1, 2]",
// and no members give "members=[]".
PyObject* sequence_definition_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const SequenceDefinition& sequence = sequence_of(self);
    std::string text = "SequenceDefinition(";
    append_code(text, sequence.code);
    text += ", members=[";
    for (std::size_t i = 0; i < sequence.members.size(); ++i) {
      if (i != 0) text += ", ";
      append_decimal(text, sequence.members[i]);
    }
    text += "])";
    return to_str(text);
  });
}

// Both attributes are read-only, since there are no setters.
PyGetSetDef sequence_definition_getset[] = {
    {"code", sequence_definition_get_code, nullptr, nullptr, nullptr},
    {"members", sequence_definition_get_members, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// TableSet

const TableSet& tables_of(PyObject* self) {
  // TableSetObject is declared in the header because the decode entry points cast to it as well.
  return object_of<TableSetObject>(self)->tables;
}

// The ":TableSet" format with an empty keyword list accepts no arguments at all, so TableSet()
// gives an empty set and any argument fails parsing. tp_alloc zero-fills the object, which leaves
// `memo` null; memo_of and table_set_dealloc rely on that.
PyObject* table_set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static char* no_keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":TableSet", no_keywords)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Only `tables` is constructed in place. `memo` is a raw pointer that stays at the zero
    // tp_alloc gave it until the first decode.
    std::construct_at(&object_of<TableSetObject>(self)->tables);
    return self;
  });
}

// Deleting a null pointer does nothing, so a set that was never used for a decode is freed without
// special handling.
void table_set_dealloc(PyObject* self) {
  delete object_of<TableSetObject>(self)->memo;
  std::destroy_at(&object_of<TableSetObject>(self)->tables);
  Py_TYPE(self)->tp_free(self);
}

// Parses exactly one argument, positional or named "code", and narrows it to 32 bits. A false
// result means parsing or conversion failed, and every caller then returns nullptr at once.
bool code_argument(PyObject* args, PyObject* kwargs, const char* function, std::uint32_t& code) {
  static const char* const names[] = {"code"};
  PyObject* object = nullptr;
  if (!parse_arguments(args, kwargs, function, names, 1, &object)) return false;
  return convert_u32(object, "code", code);
}

// An unknown code gives None rather than an error. A found element is copied into a new
// ElementDefinition object on each call.
PyObject* table_set_get_element(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    std::uint32_t code = 0;
    if (!code_argument(args, kwargs, "get_element", code)) return nullptr;
    const ElementDefinition* element = find_element(tables_of(self), code);
    if (element == nullptr) Py_RETURN_NONE;
    return wrap<ElementDefinitionObject>(&element_definition_type, *element);
  });
}

PyObject* table_set_get_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    std::uint32_t code = 0;
    if (!code_argument(args, kwargs, "get_sequence", code)) return nullptr;
    const SequenceDefinition* sequence = find_sequence(tables_of(self), code);
    if (sequence == nullptr) Py_RETURN_NONE;
    return wrap<SequenceDefinitionObject>(&sequence_definition_type, *sequence);
  });
}

// Both `code` and `raw` are required. `raw` is taken as an unsigned 64-bit value, and None comes
// back whenever code_meaning yields nothing for the pair.
PyObject* table_set_get_meaning(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"code", "raw"};
    PyObject* objects[2] = {};
    if (!parse_arguments(args, kwargs, "get_meaning", names, 2, objects)) return nullptr;
    std::uint32_t code = 0;
    if (!convert_u32(objects[0], "code", code)) return nullptr;
    std::uint64_t raw = 0;
    if (!convert_u64(objects[1], "raw", raw)) return nullptr;
    const auto meaning = code_meaning(tables_of(self), code, raw);
    if (!meaning) Py_RETURN_NONE;
    return to_str(*meaning);
  });
}

// Expands `codes` as a fresh expansion at depth 0 and returns the codes as a list.
PyObject* expand_to_list(const TableSet& tables, const std::vector<std::uint32_t>& codes) {
  // The output and the expansion state are fresh on every call, so nothing carries over from one
  // expansion to the next. An error is turned into a Python exception by raise_error.
  std::vector<std::uint32_t> output;
  ExpansionState state;
  auto expanded = expand_into(tables, codes, output, state, 0);
  if (!expanded) return raise_error(expanded.error());
  return int_list(output);
}

// The descriptor codes are converted into a C++ vector before any expansion starts, so a bad item
// fails before any work is done.
PyObject* table_set_expand(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"descriptors"};
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "expand", names, 1, &object)) return nullptr;
    std::vector<std::uint32_t> codes;
    if (!convert_codes(object, "descriptors", codes)) return nullptr;
    return expand_to_list(tables_of(self), codes);
  });
}

// The path is copied into a std::string while the GIL is still held. The loaders that later run
// without the GIL therefore never touch a Python object.
bool path_argument(PyObject* args, PyObject* kwargs, const char* function, std::string& path) {
  static const char* const names[] = {"path"};
  PyObject* object = nullptr;
  if (!parse_arguments(args, kwargs, function, names, 1, &object)) return false;
  return convert_str(object, "path", path);
}

// The first parameter is unused because METH_STATIC passes no instance. The directory load runs
// with the GIL released, so other Python threads keep running during file reads.
PyObject* table_set_from_eccodes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    std::string path;
    if (!path_argument(args, kwargs, "from_eccodes", path)) return nullptr;
    auto tables = without_gil([&] { return from_eccodes_dir(path); });
    if (!tables) return raise_error(tables.error());
    return wrap_table_set(std::move(tables).value());
  });
}

PyObject* table_set_from_definitions(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // `master_version` is optional. It starts as Py_None so that leaving it out and passing None
    // behave the same.
    static char* names[] = {const_cast<char*>("path"), const_cast<char*>("message"),
                            const_cast<char*>("master_version"), nullptr};
    PyObject* objects[3] = {nullptr, nullptr, Py_None};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:from_definitions", names, &objects[0],
                                     &objects[1], &objects[2])) {
      return nullptr;
    }
    std::string path;
    if (!convert_str(objects[0], "path", path)) return nullptr;
    // The type check must come before bufr_message_record, whose cast is unchecked.
    if (!convert_instance(objects[1], "message", &bufr_message_type)) return nullptr;
    const BufrMessage& message = bufr_message_record(objects[1]);
    // The master version defaults to the one recorded in the message. A message recording 30 gives
    // 30 when the argument is omitted or None, while master_version=28 gives 28.
    std::uint32_t master_version = message.master_tables_version_number;
    if (objects[2] != Py_None && !convert_u32(objects[2], "master_version", master_version)) {
      return nullptr;
    }
    // The message is held by the arguments and never changes once made.
    auto tables =
        without_gil([&] { return from_eccodes_definitions(path, message, master_version); });
    if (!tables) return raise_error(tables.error());
    return wrap_table_set(std::move(tables).value());
  });
}

PyObject* table_set_from_bufr4_45(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    std::string path;
    if (!path_argument(args, kwargs, "from_bufr4_45", path)) return nullptr;
    auto tables = without_gil([&] { return from_bufr4_45(path); });
    if (!tables) return raise_error(tables.error());
    return wrap_table_set(std::move(tables).value());
  });
}

// `data` must convert to a byte span and `sets` to a list of 32-bit codes before the bundle is
// read without the GIL.
PyObject* table_set_from_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data", "sets"};
    PyObject* objects[2] = {};
    if (!parse_arguments(args, kwargs, "from_bundle", names, 2, objects)) return nullptr;
    std::span<const std::uint8_t> data;
    if (!convert_bytes(objects[0], "data", data)) return nullptr;
    std::vector<std::uint32_t> sets;
    if (!convert_codes(objects[1], "sets", sets)) return nullptr;
    // `data` is a bytes object, which the arguments keep alive and which cannot change.
    auto tables = without_gil([&] { return from_bundle(data, sets); });
    if (!tables) return raise_error(tables.error());
    return wrap_table_set(std::move(tables).value());
  });
}

// PySequence_Fast turns the argument into a list or tuple whose items it keeps alive during the
// loop. The sets are folded in with add_absent in the order given, and an empty sequence yields an
// empty TableSet. The first item that is not a TableSet stops the call with an error, and the
// partly merged set is dropped.
PyObject* table_set_merged(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"sets"};
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "merged", names, 1, &object)) return nullptr;
    PyRef items = PyRef::steal(PySequence_Fast(object, "argument 'sets' must be a sequence"));
    if (!items) return nullptr;
    TableSet tables;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!convert_instance(item, "sets", &table_set_type)) return nullptr;
      add_absent(tables, tables_of(item));
    }
    return wrap_table_set(std::move(tables));
  });
}

// Every Table B element as (code, abbreviation, name), by code: what resolving keys by name
// needs, in one call instead of a lookup per possible code.
PyObject* table_set_element_keys(PyObject* self, PyObject*) {
  // The pointers refer into the set's own element container, which this call never changes, so
  // they stay valid throughout. Sorting them gives ascending code order whatever order the
  // container iterates in.
  return guard([&]() -> PyObject* {
    const TableSet& tables = tables_of(self);
    std::vector<const ElementDefinition*> elements;
    elements.reserve(tables.elements.size());
    for (const auto& entry : tables.elements) elements.push_back(&entry.second);
    std::sort(
        elements.begin(), elements.end(),
        [](const ElementDefinition* a, const ElementDefinition* b) { return a->code < b->code; });
    // The list is created at full length and filled slot by slot. If the loop returns early, the
    // PyRef frees the list with its unfilled slots still null, which list deallocation accepts.
    PyRef keys = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(elements.size())));
    if (!keys) return nullptr;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const ElementDefinition& element = *elements[i];
      PyRef code = PyRef::steal(PyLong_FromUnsignedLong(element.code));
      if (!code) return nullptr;
      PyRef abbreviation = PyRef::steal(to_str(element.abbreviation));
      if (!abbreviation) return nullptr;
      PyRef name = PyRef::steal(to_str(element.name));
      if (!name) return nullptr;
      // PyTuple_Pack takes its own references to the three items, so the PyRefs still release
      // theirs when they go out of scope. PyList_SET_ITEM then takes over the tuple's reference.
      PyObject* item = PyTuple_Pack(3, code.get(), abbreviation.get(), name.get());
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), item);
    }
    return keys.release();
  });
}

PyObject* table_set_get_element_count(PyObject* self, void*) {
  return PyLong_FromSize_t(tables_of(self).elements.size());
}

PyObject* table_set_get_sequence_count(PyObject* self, void*) {
  return PyLong_FromSize_t(tables_of(self).sequences.size());
}

// A set with 3 elements and no sequences prints "TableSet(elements=3, sequences=0)".
PyObject* table_set_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const TableSet& tables = tables_of(self);
    std::string text = "TableSet(elements=";
    append_decimal(text, tables.elements.size());
    text += ", sequences=";
    append_decimal(text, tables.sequences.size());
    text += ')';
    return to_str(text);
  });
}

// The from_* methods and merged are static, so they are called on the class. _element_keys already
// has the plain PyCFunction signature that METH_NOARGS expects, so it needs no as_method.
PyMethodDef table_set_methods[] = {
    {"get_element", as_method(table_set_get_element), METH_VARARGS | METH_KEYWORDS,
     "get_element($self, code)\n--\n\n"},
    {"get_sequence", as_method(table_set_get_sequence), METH_VARARGS | METH_KEYWORDS,
     "get_sequence($self, code)\n--\n\n"},
    {"get_meaning", as_method(table_set_get_meaning), METH_VARARGS | METH_KEYWORDS,
     "get_meaning($self, code, raw)\n--\n\n"},
    {"expand", as_method(table_set_expand), METH_VARARGS | METH_KEYWORDS,
     "expand($self, descriptors)\n--\n\n"},
    {"_element_keys", table_set_element_keys, METH_NOARGS, "_element_keys($self)\n--\n\n"},
    {"from_eccodes", as_method(table_set_from_eccodes), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_eccodes(path)\n--\n\n"},
    {"from_definitions", as_method(table_set_from_definitions),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_definitions(path, message, master_version=None)\n--\n\n"},
    {"from_bufr4_45", as_method(table_set_from_bufr4_45),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_bufr4_45(path)\n--\n\n"},
    {"merged", as_method(table_set_merged), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "merged(sets)\n--\n\n"},
    {"from_bundle", as_method(table_set_from_bundle), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_bundle(data, sets)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef table_set_getset[] = {
    {"element_count", table_set_get_element_count, nullptr, nullptr, nullptr},
    {"sequence_count", table_set_get_sequence_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python code from calling the class, so instances come
// only from get_element. tp_name also becomes the attribute name under which module.cpp adds the
// type.
PyTypeObject element_definition_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "ElementDefinition",
    .tp_basicsize = sizeof(ElementDefinitionObject),
    .tp_dealloc = dealloc<ElementDefinitionObject>,
    .tp_repr = element_definition_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_getset = element_definition_getset,
};

// Instances of this type come only from get_sequence, for the same reason.
PyTypeObject sequence_definition_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "SequenceDefinition",
    .tp_basicsize = sizeof(SequenceDefinitionObject),
    .tp_dealloc = dealloc<SequenceDefinitionObject>,
    .tp_repr = sequence_definition_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_getset = sequence_definition_getset,
};

// Unlike the two definition types, TableSet can be instantiated, through table_set_new, which
// yields an empty set.
PyTypeObject table_set_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "TableSet",
    .tp_basicsize = sizeof(TableSetObject),
    .tp_dealloc = table_set_dealloc,
    .tp_repr = table_set_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "TableSet()\n--\n\n",
    .tp_methods = table_set_methods,
    .tp_getset = table_set_getset,
    .tp_new = table_set_new,
};

// Builds the object in the same way as `wrap`, for the TableSetObject layout. tp_alloc's zero fill
// again leaves `memo` null until the first decode.
PyObject* wrap_table_set(TableSet tables) {
  PyObject* self = table_set_type.tp_alloc(&table_set_type, 0);
  if (self == nullptr) return nullptr;
  std::construct_at(&object_of<TableSetObject>(self)->tables, std::move(tables));
  return self;
}

// A new table set is loaded from `table_dir` on every call and discarded after the expansion.
// Repeated calls therefore pay the directory load each time, unlike TableSet.expand on an existing
// set.
PyObject* module_expand_descriptors(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"table_dir", "descriptors"};
    PyObject* objects[2] = {};
    if (!parse_arguments(args, kwargs, "expand_descriptors", names, 2, objects)) return nullptr;
    std::string table_dir;
    if (!convert_str(objects[0], "table_dir", table_dir)) return nullptr;
    std::vector<std::uint32_t> codes;
    if (!convert_codes(objects[1], "descriptors", codes)) return nullptr;
    auto tables = without_gil([&] { return from_eccodes_dir(table_dir); });
    if (!tables) return raise_error(tables.error());
    return expand_to_list(tables.value(), codes);
  });
}

}  // namespace quorvel::py
