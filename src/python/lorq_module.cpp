// Python module lorq: images read into NumPy arrays and written from them
// through the library's codecs.
//
//   lorq.read(source, format=None, info=False, planes=False, **options)
//   lorq.write(target, array_or_planes, format=None, colorspace=None, prec=None, icc=None, **options)
//
// A source is a path, the bytes of an image or a binary file object (any
// object with read()); a target a path, None (the bytes are returned) or a
// binary file object (any object with write()).
//
// Keyword options are checked against the option table the library
// publishes for the codec and reach it as typed values, with the result of
// their option text (rate=0.05 as "rate=0.05", area=(0, 0, 64, 64) as
// "area=0,0,64,64", lazy=True as "lazy"); an unknown keyword or a value the
// codec would not take raises lorq.OptionError (or TypeError) before
// anything is read or written.  The GIL is released while the library
// decodes, encodes and converts samples; what the library prints during a
// call becomes the message of the exception it raises, or a
// lorq.CodecWarning when the call succeeds.  The kind of failure that the
// library recorded chooses the exception: lorq.CorruptError,
// lorq.UnsupportedError, lorq.LimitError, lorq.OptionError (all lorq.Error),
// MemoryError, or the OSError subclass of the error number.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_cxx.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_opts.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_string.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_version.h"

namespace py = pybind11;

namespace {

// --- Messages and errors

// Collects what the library prints on this thread while it lives.
class message_capture {
 public:
  // The sink is handed the address of this object, which is why copying is deleted below. The sink
  // that was active before is kept and put back by the destructor, so captures can nest if they
  // end in reverse order.
  message_capture() : old_(lorq_setmsgsink({&message_capture::collect, this})) {}
  ~message_capture() { lorq_setmsgsink(old_); }
  message_capture(const message_capture &) = delete;
  message_capture &operator=(const message_capture &) = delete;

  const std::string &text() const { return text_; }

 private:
  // A static member because the library takes a plain function pointer; the object comes back
  // through arg. The text is appended by its length, so one message may arrive in several pieces
  // and is split into lines later by lines_of.
  static void collect(void *arg, const char *text, size_t len) {
    // Nothing may unwind through the library's frames.
    try {
      static_cast<message_capture *>(arg)->text_.append(text, len);
    } catch (...) {
    }
  }

  lorq_msgsink_t old_;
  std::string text_;
};

// Splits at newlines and drops empty lines; a last line without a newline still counts. For
// "a\n\nb" the steps are: push "a", start = 2; an empty line at 2 is skipped, start = 3; push "b",
// start = 5 and the loop ends.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The module's exception and warning classes (references held for the
// life of the process).
PyObject *error_type;              // lorq.Error
PyObject *corrupt_error_type;      // lorq.CorruptError
PyObject *unsupported_error_type;  // lorq.UnsupportedError
PyObject *limit_error_type;        // lorq.LimitError
PyObject *option_error_type;       // lorq.OptionError
PyObject *warning_type;            // lorq.CodecWarning

// The kind of a failure that the library recorded, read on the thread of
// the call, before anything else can change it.
struct failure_kind {
  lorq_errkind_t kind = LORQ_ERR_NONE;
  int err = 0;  // the error number of LORQ_ERR_IO
};

failure_kind recorded_kind() { return {lorq_geterrkind(), lorq_geterrno()}; }

// Raises the exception of the failure `kind`: `what` followed by the
// library's messages, which the exception also carries as a list in its
// attribute `messages`.  lorq.Error (and its subclasses by kind),
// MemoryError for a lack of memory, and for an I/O error OSError built
// from the error number, which gives its subclass (FileNotFoundError,
// PermissionError and the others).
[[noreturn]] void raise_error(const std::string &what, const std::string &messages, failure_kind kind = {}) {
  std::vector<std::string> lines = lines_of(messages);
  std::string text = what;
  for (const std::string &line : lines) text += (&line == &lines.front() ? ": " : "; ") + line;
  py::object exc;
  switch (kind.kind) {
    case LORQ_ERR_NOMEM: exc = py::reinterpret_borrow<py::object>(PyExc_MemoryError)(text); break;
    case LORQ_ERR_IO:
      exc = kind.err ? py::reinterpret_borrow<py::object>(PyExc_OSError)(kind.err, text)
                     : py::reinterpret_borrow<py::object>(PyExc_OSError)(text);
      break;
    default: {
      PyObject *type = kind.kind == LORQ_ERR_CORRUPT       ? corrupt_error_type
                       : kind.kind == LORQ_ERR_UNSUPPORTED ? unsupported_error_type
                       : kind.kind == LORQ_ERR_LIMIT       ? limit_error_type
                       : kind.kind == LORQ_ERR_OPTION      ? option_error_type
                                                           : error_type;
      exc = py::reinterpret_borrow<py::object>(type)(text);
    }
  }
  exc.attr("messages") = py::cast(lines);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Raises OSError for the file `path` with the error number `err`.
[[noreturn]] void raise_oserror(int err, const std::string &path) {
  // The Python call below takes the error number from errno, which other calls may have changed
  // since the failure; callers therefore save it early and it is restored here. Python picks the
  // subclass from it, such as FileNotFoundError for ENOENT.
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// The messages of a call that succeeded, as one warning.
void warn(const std::string &messages) {
  std::string text;
  for (const std::string &line : lines_of(messages)) text += (text.empty() ? "" : "\n") + line;
  // Nothing is issued when the library printed nothing. PyErr_WarnEx returns a negative value when
  // the user's warning filter turns the warning into an exception, which must then be passed on as
  // a C++ throw.
  if (!text.empty() && PyErr_WarnEx(warning_type, text.c_str(), 1) < 0) throw py::error_already_set();
}

// --- Options

// Raises lorq.OptionError (a ValueError and a lorq.Error, with no codec
// messages) for a keyword option that the codec would not take.
[[noreturn]] void raise_option_error(const std::string &text) {
  py::object exc = py::reinterpret_borrow<py::object>(option_error_type)(text);
  exc.attr("messages") = py::list();
  PyErr_SetObject(option_error_type, exc.ptr());
  throw py::error_already_set();
}

std::string type_name(const py::handle &obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// What a keyword option's value is.  The values are checked here against
// the codec's published option table, the way the codec checks their text,
// and go to the codec typed, so that a value the codec would ignore, clamp
// or refuse (mode="foo", quality=float("nan"), rate=-1) raises before
// anything is encoded.  The ranges checked are those of a valid option
// set; limits that depend on several options (code-block area, precincts
// against levels, layer rates against the rate) stay the encoder's, which
// refuses with its message.
using optinfo = lorq_optinfo_t;

// The options of the format's decoder or encoder, in the codec's order.
std::vector<const optinfo *> options_of(int fmt, bool enc) {
  std::vector<const optinfo *> rows;
  for (int i = 0; const optinfo *o = lorq_image_optinfo(fmt, enc ? 1 : 0, i); ++i) rows.push_back(o);
  return rows;
}

// What the value of an option is, for messages and lorq.options().
std::string option_help(const optinfo &o) {
  switch (o.kind) {
    case LORQ_OPTKIND_FLAG:
      return "True or False";
    case LORQ_OPTKIND_INT:
      return "an integer from " + std::to_string(o.lo) + " to " + std::to_string(o.hi);
    case LORQ_OPTKIND_REAL:
      return "a real from " + std::to_string(o.lo) + " to " + std::to_string(o.hi);
    case LORQ_OPTKIND_RATE:
      return "a real >= 0 (fraction of the raw size) or a byte count such as '20000B'";
    case LORQ_OPTKIND_RATES:
      return "reals above 0, a sequence or one";
    case LORQ_OPTKIND_CHOICE: {
      std::string text = "one of";
      for (const char *const *c = o.choices; *c; ++c) text += std::string(c == o.choices ? " '" : ", '") + *c + "'";
      return text + " (any case)";
    }
    case LORQ_OPTKIND_AREA:
      return "(x0, y0, x1, y1), integers from " + std::to_string(o.lo) + " to " + std::to_string(o.hi) +
             " with x0 < x1 and y0 < y1";
  }
  return "";
}

std::string codec_name(int fmt, bool enc) {
  const char *name = lorq_image_fmttostr(fmt);
  return std::string("the ") + (name ? name : "?") + (enc ? " encoder" : " decoder");
}

bool is_instance_of(const py::handle &v, const char *abc) {
  return py::isinstance(v, py::module_::import("numbers").attr(abc));
}

// True or False, also NumPy's.
bool is_bool(const py::handle &v) {
  return PyBool_Check(v.ptr()) || py::isinstance(v, py::module_::import("numpy").attr("bool_"));
}

// The text of a string value, which holds no NUL (the codec would see less).
std::string string_value(const std::string &key, const py::handle &v) {
  const std::string s = v.cast<std::string>();
  if (s.find('\0') != std::string::npos) raise_option_error("option " + key + ": the value holds a NUL character");
  return s;
}

// An integer from lo to hi: an int (also NumPy's), or its decimal text.
long long int_value(const std::string &key, const py::handle &v, long long lo, long long hi) {
  long long x = 0;
  int overflow = 0;
  std::string text;
  if (is_bool(v) || (!is_instance_of(v, "Integral") && !py::isinstance<py::str>(v)))
    throw py::type_error("option " + key + " takes an integer, not " + type_name(v));
  if (py::isinstance<py::str>(v)) {
    text = string_value(key, v);
    if (lorq_strtoint(text.c_str(), LLONG_MIN, LLONG_MAX, &x))
      raise_option_error("option " + key + ": '" + text + "' is not an integer");
  } else {
    const py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    text = py::str(i);
    x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  }
  if (overflow || x < lo || x > hi)
    raise_option_error("option " + key + ": " + text + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
  return x;
}

// A finite real from lo to hi: an int or float (also NumPy's), or its text.
double real_value(const std::string &key, const py::handle &v, double lo, double hi, const char *range) {
  double x = 0;
  std::string text;
  if (is_bool(v) || (!is_instance_of(v, "Real") && !py::isinstance<py::str>(v)))
    throw py::type_error("option " + key + " takes a number, not " + type_name(v));
  if (py::isinstance<py::str>(v)) {
    text = string_value(key, v);
    if (lorq_strtoreal(text.c_str(), -DBL_MAX, DBL_MAX, &x))
      raise_option_error("option " + key + ": '" + text + "' is not a finite number");
  } else {
    text = py::str(v);
    x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
      // An integer beyond the range of a double.
      PyErr_Clear();
      x = HUGE_VAL;
    }
    if (!std::isfinite(x)) raise_option_error("option " + key + ": " + text + " is not a finite number");
  }
  if (x < lo || x > hi) raise_option_error("option " + key + ": " + text + " is not " + range);
  return x;
}

// The items of a sequence value, or of a comma-separated text.
std::vector<py::object> items_of(const std::string &key, const py::handle &v) {
  std::vector<py::object> items;
  if (py::isinstance<py::str>(v)) {
    const std::string s = string_value(key, v);
    for (size_t start = 0;;) {
      const size_t comma = s.find(',', start);
      items.push_back(py::str(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) {
    for (const py::handle item : v) items.push_back(py::reinterpret_borrow<py::object>(item));
  } else {
    items.push_back(py::reinterpret_borrow<py::object>(v));
  }
  return items;
}

// Keyword options as the typed values the codecs take, with the texts and
// lists they point to.
struct typed_options {
  std::vector<lorq_optval_t> vals;
  std::deque<std::string> texts;
  std::deque<std::vector<long long>> ints;
  std::deque<std::vector<double>> reals;

  const lorq_optval_t *data() const { return vals.empty() ? nullptr : vals.data(); }
  size_t size() const { return vals.size(); }
};

// One option's value, checked, into v.
void option_value(const std::string &key, const optinfo &o, const py::handle &v, lorq_optval_t *val,
                  typed_options &store) {
  switch (o.kind) {
    case LORQ_OPTKIND_FLAG:
      if (!is_bool(v)) throw py::type_error("option " + key + " is a flag: True or False, not " + type_name(v));
      val->kind = LORQ_OPTVAL_NONE;
      return;
    case LORQ_OPTKIND_INT:
      val->kind = LORQ_OPTVAL_INT;
      val->i = int_value(key, v, o.lo, o.hi);
      return;
    case LORQ_OPTKIND_REAL: {
      const std::string range = "from " + std::to_string(o.lo) + " to " + std::to_string(o.hi);
      val->kind = LORQ_OPTVAL_REAL;
      val->r = real_value(key, v, static_cast<double>(o.lo), static_cast<double>(o.hi), range.c_str());
      return;
    }
    case LORQ_OPTKIND_RATE:
      if (py::isinstance<py::str>(v)) {
        const std::string s = string_value(key, v);
        if (s.size() > 1 && s.back() == 'B') {
          long long n;
          if (lorq_strtoint(s.substr(0, s.size() - 1).c_str(), 0, UINT32_MAX, &n))
            raise_option_error("option " + key + ": '" + s + "' is not a byte count (0 to 4294967295, then B)");
          val->kind = LORQ_OPTVAL_TEXT;
          val->s = store.texts.emplace_back(std::to_string(n) + "B").c_str();
          return;
        }
      }
      val->kind = LORQ_OPTVAL_REAL;
      val->r = real_value(key, v, 0.0, DBL_MAX, "a real >= 0 or a byte count such as '20000B'");
      return;
    case LORQ_OPTKIND_RATES: {
      std::vector<double> &rates = store.reals.emplace_back();
      for (const py::object &item : items_of(key, v)) {
        if (item.is_none()) throw py::type_error("option " + key + " takes numbers, not None");
        rates.push_back(real_value(key, item, DBL_MIN, DBL_MAX, "above 0"));
      }
      if (rates.empty()) raise_option_error("option " + key + ": give at least one rate");
      val->kind = LORQ_OPTVAL_REALS;
      val->reals = rates.data();
      val->n = rates.size();
      return;
    }
    case LORQ_OPTKIND_CHOICE: {
      if (!py::isinstance<py::str>(v))
        throw py::type_error("option " + key + " takes a name, " + option_help(o) + ", not " + type_name(v));
      std::string s = string_value(key, v);
      std::transform(s.begin(), s.end(), s.begin(), [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; });
      for (const char *const *c = o.choices; *c; ++c) {
        if (s == *c) {
          val->kind = LORQ_OPTVAL_TEXT;
          val->s = *c;
          return;
        }
      }
      raise_option_error("option " + key + ": '" + v.cast<std::string>() + "' is not " + option_help(o));
    }
    case LORQ_OPTKIND_AREA: {
      const std::vector<py::object> items = items_of(key, v);
      if (items.size() != 4) raise_option_error("option " + key + " takes four integers x0, y0, x1, y1");
      std::vector<long long> &c = store.ints.emplace_back();
      for (int i = 0; i < 4; ++i) c.push_back(int_value(key, items[i], o.lo, o.hi));
      if (c[0] >= c[2] || c[1] >= c[3])
        raise_option_error("option " + key + " needs x0 < x1 and y0 < y1 (x1 and y1 are exclusive)");
      val->kind = LORQ_OPTVAL_INTS;
      val->ints = c.data();
      val->n = 4;
      return;
    }
  }
  raise_option_error("option " + key + " is of a kind this module does not know");
}

// The keyword arguments as typed options, checked against the options of
// the format's decoder or encoder: a flag that is True is given, False
// leaves it out, and None leaves out any option.
typed_options option_values(int fmt, bool enc, const py::kwargs &kwargs) {
  const std::vector<const optinfo *> table = options_of(fmt, enc);
  typed_options opts;
  for (const auto &item : kwargs) {
    const std::string key = py::str(item.first);
    const auto o = std::find_if(table.begin(), table.end(), [&](const optinfo *t) { return key == t->name; });
    if (o == table.end()) {
      std::string known;
      for (const optinfo *t : table) known += (known.empty() ? "" : ", ") + std::string(t->name);
      raise_option_error("unknown option '" + key + "' for " + codec_name(fmt, enc) +
                         (known.empty() ? " (it takes none)" : " (it takes " + known + ")"));
    }
    const py::handle value = item.second;
    if (value.is_none()) continue;
    lorq_optval_t val{};
    val.name = (*o)->name;
    option_value(key, **o, value, &val, opts);
    if ((*o)->kind == LORQ_OPTKIND_FLAG && !PyObject_IsTrue(value.ptr())) continue;
    opts.vals.push_back(val);
  }
  return opts;
}

// Turns the format argument into the library's id, which is never negative on return. Both callers
// run this with the GIL held, since it may raise ValueError.
int format_id(const py::object &format) {
  const std::string name = py::str(format);
  const int fmt = lorq_image_strtofmt(name.c_str());
  if (fmt < 0) throw py::value_error("unknown image format '" + name + "'");
  return fmt;
}

// --- Colour spaces and sample types

struct clrspc_name {
  lorq_clrspc_t clrspc;
  const char *name;
};

// Searched by value in clrspc_tostr and by name in clrspc_of, so the colorspace reported by read()
// with info=True is a name that write() accepts. Both searches stop at the first match; keep
// values and names unique.
constexpr clrspc_name clrspc_names[] = {
    {LORQ_CLRSPC_SRGB, "srgb"},  {LORQ_CLRSPC_SGRAY, "sgray"},  {LORQ_CLRSPC_SYCBCR, "sycc"},
    {LORQ_CLRSPC_GENRGB, "rgb"}, {LORQ_CLRSPC_GENGRAY, "gray"}, {LORQ_CLRSPC_GENYCBCR, "ycbcr"},
    {LORQ_CLRSPC_CIEXYZ, "xyz"}, {LORQ_CLRSPC_CIELAB, "lab"},   {LORQ_CLRSPC_UNKNOWN, "unknown"},
};

// A colour space without a row in the table is also reported as "unknown", so that name does not
// prove the value was LORQ_CLRSPC_UNKNOWN.
const char *clrspc_tostr(lorq_clrspc_t clrspc) {
  for (const clrspc_name &c : clrspc_names)
    if (c.clrspc == clrspc) return c.name;
  return "unknown";
}

// The integer types an image's samples are handed out in.
enum class sampletype { u8, i8, u16, i16, u32, i32, i64 };

struct sampletype_info {
  sampletype type;
  int64_t min, max;
};

// The order matters, because sampletype_of takes the first row that fits: narrow types stand
// before wide ones, and at equal width unsigned before signed. Components that are all unsigned
// thus come out in an unsigned type.
constexpr sampletype_info sampletypes[] = {
    {sampletype::u8, 0, UINT8_MAX},          {sampletype::i8, INT8_MIN, INT8_MAX},
    {sampletype::u16, 0, UINT16_MAX},        {sampletype::i16, INT16_MIN, INT16_MAX},
    {sampletype::u32, 0, UINT32_MAX},        {sampletype::i32, INT32_MIN, INT32_MAX},
    {sampletype::i64, INT64_MIN, INT64_MAX},
};

// The range of a component's samples.
int64_t sample_min(int prec, bool sgnd) { return sgnd ? -(int64_t{1} << (prec - 1)) : 0; }
// Computed in 64 bits so that a precision of 32 does not overflow the shift: unsigned 32 bits
// gives 4294967295, signed 8 bits gives (1 << 7) - 1 = 127, with -128 as the matching minimum.
int64_t sample_max(int prec, bool sgnd) { return (int64_t{1} << (sgnd ? prec - 1 : prec)) - 1; }

// The smallest type holding the samples of components first to last - 1.
sampletype sampletype_of(lorq_image_t *image, int first, int last) {
  // The range grows to cover all the components, starting from 0, which lies in each range. One
  // unsigned 12-bit component gives 0 to 4095 and so u16; an unsigned and a signed 8-bit one
  // together give -128 to 255 and so i16; unsigned 32-bit with signed 8-bit needs i64.
  int64_t lo = 0, hi = 0;
  for (int c = first; c < last; ++c) {
    const int prec = lorq_image_cmptprec(image, c);
    const bool sgnd = lorq_image_cmptsgnd(image, c) != 0;
    lo = std::min(lo, sample_min(prec, sgnd));
    hi = std::max(hi, sample_max(prec, sgnd));
  }
  for (const sampletype_info &t : sampletypes)
    if (t.min <= lo && hi <= t.max) return t.type;
  return sampletype::i64;
}

// Must agree with with_type for each enumerator: image_to_array allocates the array by this
// function and fills it through the pointer type chosen by the other, so a wider type there would
// write past the array's end.
py::dtype dtype_of(sampletype t) {
  switch (t) {
    case sampletype::u8:
      return py::dtype::of<uint8_t>();
    case sampletype::i8:
      return py::dtype::of<int8_t>();
    case sampletype::u16:
      return py::dtype::of<uint16_t>();
    case sampletype::i16:
      return py::dtype::of<int16_t>();
    case sampletype::u32:
      return py::dtype::of<uint32_t>();
    case sampletype::i32:
      return py::dtype::of<int32_t>();
    case sampletype::i64:
      break;
  }
  return py::dtype::of<int64_t>();
}

// Calls f with a null pointer of the C++ type of `t`.
template <typename F>
auto with_type(sampletype t, F &&f) {
  // The null pointer only carries the type; callers strip the pointer from its decltype to get T
  // and must not dereference it. As the return type is deduced, f has to return the same type for
  // all seven sample types.
  switch (t) {
    case sampletype::u8:
      return f(static_cast<uint8_t *>(nullptr));
    case sampletype::i8:
      return f(static_cast<int8_t *>(nullptr));
    case sampletype::u16:
      return f(static_cast<uint16_t *>(nullptr));
    case sampletype::i16:
      return f(static_cast<int16_t *>(nullptr));
    case sampletype::u32:
      return f(static_cast<uint32_t *>(nullptr));
    case sampletype::i32:
      return f(static_cast<int32_t *>(nullptr));
    case sampletype::i64:
      break;
  }
  return f(static_cast<int64_t *>(nullptr));
}

// --- Owners

using lorq::cmprof_ptr;
using lorq::iccprof_ptr;
using lorq::image_ptr;
using lorq::matrix_ptr;
using lorq::stream_ptr;

bool is_path(const py::handle &obj) {
  return py::isinstance<py::str>(obj) || py::isinstance(obj, py::module_::import("os").attr("PathLike"));
}

// What messages call a file object: its name when it has one.
std::string fileobj_name(const py::handle &obj) {
  const py::object name = py::getattr(obj, "name", py::none());
  return py::isinstance<py::str>(name) ? name.cast<std::string>() : std::string("image data");
}

// A contiguous view of a bytes-like object (released with the GIL held).
class byte_view {
 public:
  explicit byte_view(const py::handle &obj) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes. If the object cannot give it, the
    // constructor throws and the destructor does not run, so no view is released that was never
    // obtained.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  // Until this release the exporter has to keep the memory in place, which lets the decoder read
  // data() while the GIL is released and other threads run.
  ~byte_view() { PyBuffer_Release(&view_); }
  byte_view(const byte_view &) = delete;
  byte_view &operator=(const byte_view &) = delete;

  char *data() const { return static_cast<char *>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_;
};

// Component samples are moved between an image and an array a band of rows
// at a time through one matrix.
constexpr int64_t BAND_SAMPLES = 1 << 18;

int band_rows(int width, int height) {
  // A width of 1000 gives 262144 / 1000 = 262 rows, or the height if that is smaller. A row wider
  // than 262144 samples would give 0 and is raised to one row, and the inner max avoids a division
  // by zero.
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(height, BAND_SAMPLES / std::max(width, 1))));
}

// --- Reading

// Copies component c into `dst`, whose consecutive samples are `step`
// elements apart.  Unsigned 32-bit samples come out of the matrix wrapped
// into its signed entries and are unwrapped here.
template <typename T>
bool cmpt_to_array(lorq_image_t *image, int c, T *dst, ptrdiff_t step) {
  // Runs without the GIL, so it must not touch Python objects or throw Python errors; failure to
  // allocate or to read is reported by returning false.
  const int w = lorq_image_cmptwidth(image, c), h = lorq_image_cmptheight(image, c);
  const int band = band_rows(w, h);
  matrix_ptr m(lorq_matrix_create(band, w));
  if (!m) return false;
  const bool sgnd = lorq_image_cmptsgnd(image, c) != 0;
  for (int y = 0; y < h; y += band) {
    const int rows = std::min(band, h - y);
    if (lorq_image_readcmpt(image, c, 0, y, w, rows, m.get())) return false;
    for (int i = 0; i < rows; ++i) {
      const lorq_seqent_t *src = lorq_matrix_getref(m.get(), i, 0);
      // The cast comes before the multiplication because a sample offset can pass the range of
      // int: row 50000 of an image 50000 wide starts at sample 2500000000.
      T *out = dst + static_cast<ptrdiff_t>(y + i) * w * step;
      if (sgnd) {
        for (int x = 0; x < w; ++x) out[x * step] = static_cast<T>(src[x]);
      } else {
        // A sample of 4294967295 sits in the matrix as -1. Going through uint32_t restores it
        // before it is widened; a direct cast to int64_t would keep the -1.
        for (int x = 0; x < w; ++x) out[x * step] = static_cast<T>(static_cast<uint32_t>(src[x]));
      }
    }
  }
  return true;
}

// An array of components first to last - 1, which have the same size:
// height x width, or height x width x components when there are several.
py::array image_to_array(lorq_image_t *image, int first, int last) {
  const int n = last - first;
  const int w = lorq_image_cmptwidth(image, first), h = lorq_image_cmptheight(image, first);
  const sampletype type = sampletype_of(image, first, last);
  std::vector<ptrdiff_t> shape{h, w};
  if (n > 1) shape.push_back(n);
  // The array is created and its data pointer taken while the GIL is held; the block below then
  // works on the raw memory alone. No other thread can reach the array before it is returned.
  py::array array(dtype_of(type), shape);
  void *data = array.mutable_data();
  bool ok;
  {
    py::gil_scoped_release nogil;
    ok = with_type(type, [&](auto *null) {
      using T = std::remove_pointer_t<decltype(null)>;
      // Components are interleaved: component k starts at element k and steps by n, so its sample
      // at row y, column x lands at (y * w + x) * n + k. With a single component the step is 1 and
      // the array has two dimensions.
      for (int k = 0; k < n; ++k)
        if (!cmpt_to_array(image, first + k, static_cast<T *>(data) + k, n)) return false;
      return true;
    });
  }
  // Thrown outside the block, once the GIL is held again; pybind11 turns it into a Python
  // MemoryError.
  if (!ok) throw std::bad_alloc();
  return array;
}

py::dict image_info(lorq_image_t *image, int fmt) {
  py::dict info;
  info["format"] = lorq_image_fmttostr(fmt);
  info["colorspace"] = clrspc_tostr(lorq_image_clrspc(image));
  info["tlx"] = lorq_image_tlx(image);
  info["tly"] = lorq_image_tly(image);
  info["width"] = lorq_image_width(image);
  info["height"] = lorq_image_height(image);
  py::list cmpts;
  for (int c = 0; c < lorq_image_numcmpts(image); ++c) {
    py::dict d;
    d["tlx"] = lorq_image_cmpttlx(image, c);
    d["tly"] = lorq_image_cmpttly(image, c);
    d["hstep"] = lorq_image_cmpthstep(image, c);
    d["vstep"] = lorq_image_cmptvstep(image, c);
    d["width"] = lorq_image_cmptwidth(image, c);
    d["height"] = lorq_image_cmptheight(image, c);
    d["prec"] = lorq_image_cmptprec(image, c);
    d["sgnd"] = lorq_image_cmptsgnd(image, c) != 0;
    const lorq_image_cmpttype_t type = lorq_image_cmpttype(image, c);
    if (type & LORQ_IMAGE_CT_UNKNOWN) {
      d["type"] = "unknown";
    } else if (type & LORQ_IMAGE_CT_OPACITY) {
      d["type"] = "opacity";
    } else {
      d["type"] = "color";
      d["channel"] = LORQ_IMAGE_CT_COLOR(type);
    }
    cmpts.append(d);
  }
  info["components"] = cmpts;
  // The ICC profile of a colour space that is not one of the standard ones
  // (a JP2 file's embedded profile), so that write(icc=) can keep it.
  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  if (lorq_image_cmprof(image) && clrspc != LORQ_CLRSPC_SRGB && clrspc != LORQ_CLRSPC_SGRAY &&
      clrspc != LORQ_CLRSPC_SYCBCR) {
    iccprof_ptr icc(lorq_iccprof_createfromcmprof(lorq_image_cmprof(image)));
    stream_ptr mem(lorq_stream_memopen(nullptr, 0));
    if (icc && mem && lorq_iccprof_save(icc.get(), mem.get()) == 0 && lorq_stream_flush(mem.get()) == 0) {
      const auto *m = static_cast<const lorq_stream_memobj_t *>(mem->obj_);
      info["icc"] = py::bytes(reinterpret_cast<const char *>(m->buf_), static_cast<size_t>(m->len_));
    }
  }
  return info;
}

py::object read_image(const py::object &source, const py::object &format, bool info, bool planes,
                      const py::kwargs &kwargs) {
  const int givenfmt = format.is_none() ? -1 : format_id(format);
  // With the format given, the options are checked before anything is
  // read; otherwise once the format is detected.
  typed_options opts;
  if (givenfmt >= 0) opts = option_values(givenfmt, false, kwargs);

  // The source: a path (str or os.PathLike), the bytes of an image, or a
  // binary file object, whose read() gives them.
  const py::module_ os = py::module_::import("os");
  std::string path, name = "image data";
  py::object owner;  // what a file object's read() returned
  std::unique_ptr<byte_view> bytes;
  if (is_path(source)) {
    path = name = os.attr("fsencode")(source).cast<std::string>();
  } else if (PyObject_CheckBuffer(source.ptr())) {
    bytes = std::make_unique<byte_view>(source);
  } else if (py::hasattr(source, "read")) {
    name = fileobj_name(source);
    owner = source.attr("read")();
    if (!PyObject_CheckBuffer(owner.ptr()))
      throw py::type_error("read() takes a file object opened in binary mode; its read() gave " + type_name(owner) +
                           ", not bytes");
    bytes = std::make_unique<byte_view>(owner);
  } else {
    throw py::type_error("read() takes a path, a bytes-like object or a binary file object, not " +
                         type_name(source));
  }
  if (bytes && bytes->size() == 0) raise_error("cannot decode " + name, "no image data\n", {LORQ_ERR_CORRUPT});
  if (bytes && bytes->size() > static_cast<size_t>(INT32_MAX)) throw py::value_error(name + " larger than 2 GB");

  image_ptr image;
  stream_ptr in;
  int fmt = givenfmt, openerr = 0;
  std::string messages;
  failure_kind kind;
  {
    py::gil_scoped_release nogil;
    message_capture capture;
    in.reset(bytes ? lorq_stream_memopen(bytes->data(), static_cast<int>(bytes->size()))
                   : lorq_stream_fopen(path.c_str(), "rb"));
    // The error number of a file that cannot be opened; none when memory
    // ran out (MemoryError then).
    openerr = lorq_geterrkind() == LORQ_ERR_IO ? lorq_geterrno() : 0;
    if (in && fmt < 0) fmt = lorq_image_getfmt(in.get());
    messages = capture.text();
  }
  if (!in) {
    if (bytes || !openerr) throw std::bad_alloc();
    raise_oserror(openerr, path);
  }
  if (fmt < 0) raise_error("cannot decode " + name, messages + "unknown image format\n", {LORQ_ERR_UNSUPPORTED});
  if (givenfmt < 0) opts = option_values(fmt, false, kwargs);
  {
    py::gil_scoped_release nogil;
    message_capture capture;
    image.reset(lorq_image_decode_opts(in.get(), fmt, opts.data(), opts.size()));
    kind = recorded_kind();
    in.reset();
    messages += capture.text();
  }
  if (!image) raise_error("cannot decode " + name, messages, kind);
  warn(messages);

  const int n = lorq_image_numcmpts(image.get());
  if (n < 1) raise_error("cannot decode " + name, "the image has no components\n", {LORQ_ERR_CORRUPT});
  py::object result;
  if (planes) {
    py::list arrays;
    for (int c = 0; c < n; ++c) arrays.append(image_to_array(image.get(), c, c + 1));
    result = arrays;
  } else {
    for (int c = 1; c < n; ++c) {
      if (lorq_image_cmptwidth(image.get(), c) != lorq_image_cmptwidth(image.get(), 0) ||
          lorq_image_cmptheight(image.get(), c) != lorq_image_cmptheight(image.get(), 0))
        raise_error("cannot make one array of " + name,
                    "its components differ in size (subsampled); read it with planes=True\n");
    }
    result = image_to_array(image.get(), 0, n);
  }
  if (info) return py::make_tuple(result, image_info(image.get(), fmt));
  return result;
}

// --- Writing

// Copies `src` (samples `step` elements apart) into component c, checking
// that every sample lies in [lo, hi]; on failure *bad holds the offending
// sample's index, or -1 if memory ran out.
template <typename T>
bool array_to_cmpt(lorq_image_t *image, int c, const T *src, ptrdiff_t step, int64_t lo, int64_t hi, int64_t *bad) {
  const int w = lorq_image_cmptwidth(image, c), h = lorq_image_cmptheight(image, c);
  const int band = band_rows(w, h);
  *bad = -1;
  matrix_ptr m(lorq_matrix_create(band, w));
  if (!m) return false;
  for (int y = 0; y < h; y += band) {
    const int rows = std::min(band, h - y);
    // The last band may be shorter: 1000 rows of 1000 samples go in bands of 262, 262, 262 and 214
    // rows. The matrix is shrunk to match, so that it has exactly the rows being written.
    if (rows != lorq_matrix_numrows(m.get()) && lorq_matrix_resize(m.get(), rows, w)) return false;
    for (int i = 0; i < rows; ++i) {
      const T *in = src + static_cast<ptrdiff_t>(y + i) * w * step;
      lorq_seqent_t *row = lorq_matrix_getref(m.get(), i, 0);
      for (int x = 0; x < w; ++x) {
        const int64_t v = static_cast<int64_t>(in[x * step]);
        // The comparison is made in 64 bits, before the cast below that would silently drop high
        // bits. The index stored is that of the sample within its component, counted row by row,
        // and write_image turns it back into row and column.
        if (v < lo || v > hi) {
          *bad = static_cast<int64_t>(y + i) * w + x;
          return false;
        }
        // Unsigned 32-bit samples are stored wrapped into the signed entry.
        row[x] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(v));
      }
    }
    if (lorq_image_writecmpt(image, c, 0, y, w, rows, m.get())) return false;
  }
  return true;
}

lorq_clrspc_t clrspc_of(const py::object &colorspace, int numcmpts) {
  // One or two components default to grey, three or four to sRGB, where the second or fourth
  // becomes opacity in set_cmpttypes; five or more get no colour meaning by default.
  if (colorspace.is_none())
    return numcmpts <= 2 ? LORQ_CLRSPC_SGRAY : numcmpts <= 4 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_UNKNOWN;
  const std::string name = py::str(colorspace);
  for (const clrspc_name &c : clrspc_names)
    if (name == c.name) return c.clrspc;
  std::string known;
  for (const clrspc_name &c : clrspc_names) known += std::string(known.empty() ? "" : ", ") + c.name;
  throw py::value_error("unknown colour space '" + name + "' (known: " + known + ")");
}

// The colour channels of a colour space: 1 for grey, 3 for the others of
// three channels, 0 for an unknown one.
int colour_channels(lorq_clrspc_t clrspc) {
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      return 1;
    case LORQ_CLRSPC_FAM_RGB:
    case LORQ_CLRSPC_FAM_YCBCR:
    case LORQ_CLRSPC_FAM_XYZ:
    case LORQ_CLRSPC_FAM_LAB:
      return 3;
    default:
      return 0;
  }
}

// Component types: the colour channels of the colour space in order, one
// more component as opacity, the rest of unknown meaning.
void set_cmpttypes(lorq_image_t *image, lorq_clrspc_t clrspc) {
  const int n = lorq_image_numcmpts(image);
  const int nchans = colour_channels(clrspc) ? colour_channels(clrspc) : n;
  for (int c = 0; c < n; ++c) {
    lorq_image_cmpttype_t type = LORQ_IMAGE_CT_UNKNOWN;
    if (c < nchans) {
      type = LORQ_IMAGE_CT_COLOR(c);
    } else if (c == nchans && n == nchans + 1) {
      type = LORQ_IMAGE_CT_OPACITY;
    }
    lorq_image_setcmpttype(image, c, type);
  }
}

// Writes `data` to `path` through a temporary file beside it that takes the
// path's place only when complete, so that a failed write leaves an earlier
// file as it was.  A path that names something other than a regular file (a
// device, a pipe) is written directly.  Returns 0, or the error number.
int write_file(const std::string &path, const unsigned char *data, size_t len) {
  struct stat st;
  // A path that does not exist yet makes stat fail, which leaves direct false and so takes the
  // temporary file route.
  const bool direct = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  std::string tmp;
  int fd = -1;
  if (direct) {
    fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else {
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      // Kept in the same directory because rename cannot move a file across file systems. For
      // out.jp2 and process 1234 the first name tried is out.jp2.lorq-1234-0.
      tmp = path + ".lorq-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
      fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // O_EXCL makes open fail when the name is taken, so another writer's file is not
      // overwritten; that case moves on to the next number, up to 100 tries. Other errors, such as
      // a missing directory, would recur and end the loop with errno intact.
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return errno;
  int err = 0;
  while (len > 0 && !err) {
    const ssize_t n = ::write(fd, data, len);
    // An interrupted write sets no error and moves nothing, so the loop repeats it. A short write
    // advances data and len by what was accepted, and the rest follows in the next round.
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) data += n, len -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts, but it does not
  // replace an earlier error. This has to precede the rename, or an incomplete file could take the
  // path's place.
  if (close(fd) != 0 && !err) err = errno;
  if (!direct) {
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    // Also reached when the rename itself failed, so no temporary file is left behind. The error
    // number is already in err, and unlink may change errno freely.
    if (err) unlink(tmp.c_str());
  }
  return err;
}

// One component's samples as the caller gave them: `step` elements apart
// along a row from `data`, rows of w samples one after the other.
struct plane {
  py::array array;  // keeps the samples alive
  const void *data;
  ptrdiff_t step;
  ptrdiff_t w, h;
  char kind;  // 'u', 'i' or 'b', as NumPy's dtype.kind
  int bits;   // of the array's type
  sampletype type;
  int hstep = 1, vstep = 1;
};

// A C-ordered array of native byte order, of integers or booleans.
py::array integer_array(const py::handle &obj, const std::string &what) {
  py::array array = py::array::ensure(obj, py::array::c_style);
  if (!array) throw py::type_error("write() takes " + what + " of integers; cannot make one of " + type_name(obj));
  if (!array.dtype().attr("isnative").cast<bool>())
    array = py::array::ensure(array.attr("astype")(array.dtype().attr("newbyteorder")("=")), py::array::c_style);
  const char kind = array.dtype().kind();
  if (kind != 'u' && kind != 'i' && kind != 'b')
    throw py::type_error("write() takes " + what + " of integers, not of dtype " + py::str(array.dtype()).cast<std::string>());
  return array;
}

void set_type(plane &p) {
  p.kind = p.array.dtype().kind();
  p.bits = p.kind == 'b' ? 1 : static_cast<int>(p.array.itemsize()) * 8;
  const bool sgnd = p.kind == 'i';
  if (p.kind == 'b' || (!sgnd && p.bits == 8))
    p.type = sampletype::u8;
  else if (sgnd && p.bits == 8)
    p.type = sampletype::i8;
  else if (!sgnd && p.bits == 16)
    p.type = sampletype::u16;
  else if (sgnd && p.bits == 16)
    p.type = sampletype::i16;
  else if (!sgnd && p.bits == 32)
    p.type = sampletype::u32;
  else if (sgnd && p.bits == 32)
    p.type = sampletype::i32;
  else if (sgnd)
    p.type = sampletype::i64;
  else
    throw py::type_error("unsigned 64-bit arrays are not supported; use astype()");
}

// The smallest sampling step s (1 to 255) at which `n` samples cover `full`
// on the grid (n is full / s rounded up), or 0 if there is none.
int sampling_step(ptrdiff_t full, ptrdiff_t n) {
  for (ptrdiff_t s = 1; s <= 255; ++s)
    if (s * (n - 1) < full && full <= s * n) return static_cast<int>(s);
  return 0;
}

// The components of write()'s samples: the planes of an array of height x
// width [x components], or a list of 2-D arrays, one per component, whose
// sizes give their sampling steps (the largest is the image's size).
std::vector<plane> planes_of(const py::object &obj) {
  std::vector<plane> planes;
  bool list = (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) && py::len(obj) > 0;
  if (list)
    for (const py::handle item : obj) list = list && py::isinstance<py::array>(item);
  if (!list) {
    py::array array = integer_array(obj, "an array");
    if (array.ndim() != 2 && array.ndim() != 3)
      throw py::value_error("write() takes an array of height x width or height x width x components, or a list of "
                            "2-D arrays (one per component)");
    const ptrdiff_t n = array.ndim() == 3 ? array.shape(2) : 1;
    if (n < 1 || n > 16384) throw py::value_error("write() takes 1 to 16384 components");
    for (ptrdiff_t c = 0; c < n; ++c) {
      plane p;
      p.array = array;
      p.data = static_cast<const char *>(array.data()) + c * array.itemsize();
      p.step = n;
      p.h = array.shape(0);
      p.w = array.shape(1);
      set_type(p);
      planes.push_back(std::move(p));
    }
  } else {
    if (py::len(obj) > 16384) throw py::value_error("write() takes 1 to 16384 components");
    for (const py::handle item : obj) {
      plane p;
      p.array = integer_array(item, "planes");
      if (p.array.ndim() != 2)
        throw py::value_error("plane " + std::to_string(planes.size()) + " has " + std::to_string(p.array.ndim()) +
                              " dimensions; each plane is a 2-D array (height x width)");
      p.data = p.array.data();
      p.step = 1;
      p.h = p.array.shape(0);
      p.w = p.array.shape(1);
      set_type(p);
      planes.push_back(std::move(p));
    }
  }
  ptrdiff_t width = 0, height = 0;
  for (const plane &p : planes) {
    if (p.w < 1 || p.h < 1 || p.w > INT32_MAX || p.h > INT32_MAX)
      throw py::value_error("write() takes components of at least one sample and below 2^31 rows and columns");
    width = std::max(width, p.w);
    height = std::max(height, p.h);
  }
  for (size_t c = 0; c < planes.size(); ++c) {
    plane &p = planes[c];
    p.hstep = sampling_step(width, p.w);
    p.vstep = sampling_step(height, p.h);
    if (!p.hstep || !p.vstep)
      throw py::value_error("plane " + std::to_string(c) + " of " + std::to_string(p.h) + " x " + std::to_string(p.w) +
                            " does not subsample the image of " + std::to_string(height) + " x " +
                            std::to_string(width) +
                            " by a whole step (a plane has ceil(height / v) x ceil(width / h) samples for steps "
                            "h and v from 1 to 255)");
  }
  return planes;
}

// Gives the whole of `data` to the file object's write(), which may take
// part of it at a time.
void write_fileobj(const py::object &target, const unsigned char *data, size_t len) {
  const py::object write = target.attr("write");
  size_t done = 0;
  do {
    const py::object n =
        write(py::memoryview::from_memory(reinterpret_cast<const char *>(data) + done, static_cast<ssize_t>(len - done)));
    // A writer that reports no count is taken to have written everything,
    // except for a raw file in non-blocking mode, whose None means that
    // nothing could be written.
    if (!py::isinstance<py::int_>(n)) {
      if (n.is_none() && py::isinstance(target, py::module_::import("io").attr("RawIOBase")))
        throw py::value_error("the file object would block");
      break;
    }
    const auto count = n.cast<ssize_t>();
    if (count <= 0) throw py::value_error("the file object's write() took none of the image's bytes");
    done += std::min(static_cast<size_t>(count), len - done);
  } while (done < len);
}

py::object write_image(const py::object &target, const py::object &arrayobj, const py::object &format,
                       const py::object &colorspace, const py::object &precobj, const py::object &iccobj,
                       const py::kwargs &kwargs) {
  const py::module_ os = py::module_::import("os");
  const bool tomemory = target.is_none();
  const bool topath = !tomemory && is_path(target);
  if (!tomemory && !topath && !py::hasattr(target, "write"))
    throw py::type_error("write() takes a path, None or a binary file object, not " + type_name(target));
  const std::string path = topath ? os.attr("fsencode")(target).cast<std::string>() : std::string();
  int fmt;
  if (!format.is_none()) {
    fmt = format_id(format);
  } else if (tomemory) {
    throw py::value_error("write() to memory needs a format");
  } else if (!topath) {
    const std::string name = fileobj_name(target);
    if (name == "image data" || (fmt = lorq_image_fmtfromname(name.c_str())) < 0)
      throw py::value_error("write() to a file object needs format= (or a file name whose extension gives it)");
  } else if ((fmt = lorq_image_fmtfromname(path.c_str())) < 0) {
    throw py::value_error("cannot guess the image format from the file name " + path + "; give format=");
  }
  const typed_options opts = option_values(fmt, true, kwargs);

  std::vector<plane> planes = planes_of(arrayobj);
  const auto n = static_cast<ptrdiff_t>(planes.size());

  // Precisions: one for all components, one for each, or the arrays'.
  std::vector<int> precs;
  for (const plane &p : planes) precs.push_back(p.bits);
  if (!precobj.is_none()) {
    if (py::isinstance<py::int_>(precobj)) {
      std::fill(precs.begin(), precs.end(), precobj.cast<int>());
    } else {
      precs = precobj.cast<std::vector<int>>();
      if (static_cast<ptrdiff_t>(precs.size()) != n)
        throw py::value_error("prec= needs one precision for each of the " + std::to_string(n) + " components");
    }
  } else if (std::any_of(planes.begin(), planes.end(), [](const plane &p) { return p.bits > 32; })) {
    throw py::value_error("a 64-bit array needs prec= (at most 32 bits a sample) or astype() to a smaller type");
  }
  for (int p : precs)
    if (p < 1 || p > 32) throw py::value_error("precisions lie between 1 and 32 bits, not " + std::to_string(p));

  // The colour space, which must have its colour channels; a generic one
  // (rgb, gray, ycbcr) takes its colours from the ICC profile icc=, and
  // without one JP2, which must say what the colours are, gets the standard
  // space of the family.
  lorq_clrspc_t clrspc = clrspc_of(colorspace, static_cast<int>(n));
  const int nchans = colour_channels(clrspc);
  if (n < nchans)
    throw py::value_error(std::string("colour space ") + clrspc_tostr(clrspc) + " needs " + std::to_string(nchans) +
                          " colour components; the image has " + std::to_string(n) +
                          " (give the colorspace= of its channels, such as sgray for grey and opacity)");
  cmprof_ptr cmprof;
  std::string note;
  if (!iccobj.is_none()) {
    byte_view icc(iccobj);
    iccprof_ptr prof(icc.size() <= INT32_MAX ? lorq_iccprof_createfrombuf(reinterpret_cast<const unsigned char *>(icc.data()),
                                                                          static_cast<int>(icc.size()))
                                             : nullptr);
    if (prof) cmprof.reset(lorq_cmprof_createfromiccprof(prof.get()));
    if (!cmprof) throw py::value_error("icc= is not an ICC profile of grey or RGB (of the shaper-matrix kind)");
    if (colorspace.is_none()) clrspc = lorq_clrspc_fam(clrspc) == LORQ_CLRSPC_FAM_GRAY ? LORQ_CLRSPC_GENGRAY : LORQ_CLRSPC_GENRGB;
    if (clrspc != LORQ_CLRSPC_GENGRAY && clrspc != LORQ_CLRSPC_GENRGB)
      throw py::value_error(std::string("icc= needs the colour space rgb or gray, not ") + clrspc_tostr(clrspc));
    if (lorq_clrspc_fam(lorq_cmprof_clrspc(cmprof.get())) != lorq_clrspc_fam(clrspc))
      throw py::value_error(std::string("icc= is a profile of another colour space than ") + clrspc_tostr(clrspc));
  } else if (fmt == lorq_image_strtofmt("jp2")) {
    const lorq_clrspc_t generic = clrspc;
    if (clrspc == LORQ_CLRSPC_GENRGB) clrspc = LORQ_CLRSPC_SRGB;
    if (clrspc == LORQ_CLRSPC_GENGRAY) clrspc = LORQ_CLRSPC_SGRAY;
    if (clrspc == LORQ_CLRSPC_GENYCBCR) clrspc = LORQ_CLRSPC_SYCBCR;
    if (clrspc != generic)
      note = std::string("warning: colour space ") + clrspc_tostr(generic) + " without an ICC profile (icc=) written as " +
             clrspc_tostr(clrspc) + "\n";
  }

  std::string messages, failure;
  failure_kind kind;
  int64_t badsample = -1;
  int badcmpt = -1, fileerr = 0;
  stream_ptr out;
  {
    py::gil_scoped_release nogil;
    message_capture capture;
    std::vector<lorq_image_cmptparm_t> parms(static_cast<size_t>(n));
    for (ptrdiff_t c = 0; c < n; ++c)
      parms[c] = {0,
                  0,
                  planes[c].hstep,
                  planes[c].vstep,
                  static_cast<lorq_image_coord_t>(planes[c].w),
                  static_cast<lorq_image_coord_t>(planes[c].h),
                  precs[c],
                  planes[c].kind == 'i'};
    // Creating and filling the image are no entry points that clear the
    // kind of failure.
    lorq_clearerr();
    image_ptr image(lorq_image_create(static_cast<int>(n), parms.data(), clrspc));
    if (!image) {
      failure = "cannot create the image";
      kind = recorded_kind();
    } else {
      set_cmpttypes(image.get(), clrspc);
      if (cmprof) lorq_image_setcmprof(image.get(), cmprof.release());
      bool filled = true;
      for (int c = 0; c < n && filled; ++c) {
        const plane &p = planes[c];
        const bool sgnd = p.kind == 'i';
        filled = with_type(p.type, [&](auto *null) {
          using T = std::remove_pointer_t<decltype(null)>;
          return array_to_cmpt(image.get(), c, static_cast<const T *>(p.data), p.step, sample_min(precs[c], sgnd),
                               sample_max(precs[c], sgnd), &badsample);
        });
        if (!filled) badcmpt = c;
      }
      if (filled) out.reset(lorq_stream_memopen(nullptr, 0));
      if (!filled) {
        failure = "cannot store the samples";
        kind = recorded_kind();
      } else if (!out || lorq_image_encode_opts(image.get(), out.get(), fmt, opts.data(), opts.size()) ||
                 lorq_stream_flush(out.get())) {
        failure = "cannot encode the image as " + std::string(lorq_image_fmttostr(fmt));
        kind = out ? recorded_kind() : failure_kind{LORQ_ERR_NOMEM};
      } else if (topath) {
        const auto *m = static_cast<const lorq_stream_memobj_t *>(out->obj_);
        fileerr = write_file(path, m->buf_, static_cast<size_t>(m->len_));
      }
    }
    messages = note + capture.text();
  }
  if (badsample >= 0) {
    const plane &p = planes[badcmpt];
    const int64_t v = with_type(p.type, [&](auto *null) -> int64_t {
      using T = std::remove_pointer_t<decltype(null)>;
      return static_cast<int64_t>(static_cast<const T *>(p.data)[badsample * p.step]);
    });
    throw py::value_error("sample " + std::to_string(v) + " at row " + std::to_string(badsample / p.w) + ", column " +
                          std::to_string(badsample % p.w) + " of component " + std::to_string(badcmpt) +
                          " does not fit in " + std::to_string(precs[badcmpt]) +
                          (p.kind == 'i' ? "-bit signed" : "-bit unsigned") + " samples");
  }
  if (!failure.empty()) raise_error(failure, messages, kind);
  if (fileerr) raise_oserror(fileerr, path);
  warn(messages);
  const auto *m = static_cast<const lorq_stream_memobj_t *>(out->obj_);
  if (tomemory) return py::bytes(reinterpret_cast<const char *>(m->buf_), static_cast<size_t>(m->len_));
  if (!topath) write_fileobj(target, m->buf_, static_cast<size_t>(m->len_));
  return py::none();
}

// The keyword options of a format's encoder (mode "w") or decoder ("r"),
// each with what its value is.
py::dict options(const py::object &format, const py::object &mode) {
  const std::string m = py::str(mode);
  if (m != "r" && m != "w") throw py::value_error("options() takes the mode 'r' or 'w'");
  py::dict names;
  for (const optinfo *o : options_of(format_id(format), m == "w")) names[o->name] = option_help(*o);
  return names;
}

// The names of the image formats in the order of their ids; with mode "r"
// or "w" only those this build decodes or encodes.
py::list formats(const py::object &mode) {
  const std::string m = mode.is_none() ? std::string() : py::str(mode).cast<std::string>();
  if (m != "" && m != "r" && m != "w") throw py::value_error("formats() takes the mode None, 'r' or 'w'");
  py::list names;
  for (int id = 0;; ++id) {
    const lorq_image_fmtinfo_t *info = lorq_image_lookupfmtbyid(id);
    if (!info) break;
    if ((m == "r" && !info->ops.decode) || (m == "w" && !info->ops.encode)) continue;
    names.append(info->name);
  }
  return names;
}

// lorq.transcode(src, dst, **options): lossless re-coding of a JPEG-2000
// file block by block (lorq_image_transcode). The decoder's keywords
// (maxlyrs, maxpkts, maxsamples) go to the decoder, the others to the
// encoder as option text (True: the bare name, False: left out).
void transcode_file(const py::object &src, const py::object &dst, const py::object &format, const py::kwargs &kwargs) {
  const py::module_ os = py::module_::import("os");
  if (!is_path(src) || !is_path(dst)) throw py::type_error("transcode() takes two paths");
  const std::string inpath = os.attr("fsencode")(src).cast<std::string>();
  const std::string outpath = os.attr("fsencode")(dst).cast<std::string>();
  const int fmt = format.is_none() ? lorq_image_fmtfromname(outpath.c_str()) : format_id(format);
  if (fmt < 0) raise_option_error("cannot tell the output format from " + outpath + "; give format=");
  std::string decopts, encopts = "transcode";
  for (const auto &item : kwargs) {
    const std::string name = py::str(item.first).cast<std::string>();
    const py::handle v = item.second;
    std::string text;
    if (py::isinstance<py::bool_>(v)) {
      if (!v.cast<bool>()) continue;
      text = name;
    } else {
      text = name + "=" + py::str(v).cast<std::string>();
    }
    std::string &to = name == "maxlyrs" || name == "maxpkts" || name == "maxsamples" ? decopts : encopts;
    to += (to.empty() ? "" : "\n") + text;
  }
  std::string messages;
  failure_kind kind;
  int ret = -1, openerr = 0, fileerr = 0;
  {
    py::gil_scoped_release nogil;
    message_capture capture;
    stream_ptr in(lorq_stream_fopen(inpath.c_str(), "rb"));
    openerr = !in && lorq_geterrkind() == LORQ_ERR_IO ? lorq_geterrno() : 0;
    stream_ptr out(lorq_stream_memopen(nullptr, 0));
    if (in && out) {
      ret = lorq_image_transcode(in.get(), decopts.c_str(), out.get(), fmt, encopts.c_str());
      kind = recorded_kind();
      if (ret == 0 && lorq_stream_flush(out.get()) == 0) {
        const auto *m = static_cast<const lorq_stream_memobj_t *>(out->obj_);
        fileerr = write_file(outpath, m->buf_, static_cast<size_t>(m->len_));
      }
    }
    messages = capture.text();
  }
  if (openerr) raise_oserror(openerr, inpath);
  if (ret) raise_error("cannot transcode " + inpath, messages, kind);
  if (fileerr) raise_oserror(fileerr, outpath);
  warn(messages);
}

}  // namespace


PYBIND11_MODULE(lorq, m) {
  if (lorq_init()) throw std::runtime_error("cannot initialise liblorq");
  m.doc() = "JPEG-2000 and other image formats read into and written from NumPy arrays (liblorq).";
  m.attr("__version__") = lorq_getversion();

  error_type = PyErr_NewExceptionWithDoc(
      "lorq.Error",
      "An image could not be read or written; messages lists the codec's messages.  Its subclasses CorruptError, "
      "UnsupportedError, LimitError and OptionError tell the kind of failure; a lack of memory raises MemoryError "
      "and an I/O failure OSError instead.",
      PyExc_RuntimeError, nullptr);
  warning_type = PyErr_NewExceptionWithDoc("lorq.CodecWarning", "A codec's warning about an image it read or wrote.",
                                           PyExc_UserWarning, nullptr);
  if (!error_type) throw py::error_already_set();
  const py::tuple option_bases = py::make_tuple(py::handle(error_type), py::handle(PyExc_ValueError));
  option_error_type = PyErr_NewExceptionWithDoc(
      "lorq.OptionError",
      "A keyword option that the codec does not take, or a value it would not accept; raised before anything is "
      "read or written.",
      option_bases.ptr(), nullptr);
  if (!option_error_type || !warning_type) throw py::error_already_set();
  corrupt_error_type = PyErr_NewExceptionWithDoc(
      "lorq.CorruptError", "The data are damaged, cut short or not of the format they claim to be.", error_type, nullptr);
  unsupported_error_type = PyErr_NewExceptionWithDoc(
      "lorq.UnsupportedError",
      "The image or the request uses a feature that the library lacks (such as high-throughput code blocks), or "
      "is of no format it knows; or the output format cannot hold the image.",
      error_type, nullptr);
  limit_error_type = PyErr_NewExceptionWithDoc(
      "lorq.LimitError",
      "A resource limit stops the call: the sample limit (maxsamples=N), a size the format or the library caps, or "
      "more memory or temporary file space than the machine has.",
      error_type, nullptr);
  if (!corrupt_error_type || !unsupported_error_type || !limit_error_type) throw py::error_already_set();
  m.attr("Error") = py::handle(error_type);
  m.attr("CorruptError") = py::handle(corrupt_error_type);
  m.attr("UnsupportedError") = py::handle(unsupported_error_type);
  m.attr("LimitError") = py::handle(limit_error_type);
  m.attr("OptionError") = py::handle(option_error_type);
  m.attr("CodecWarning") = py::handle(warning_type);

  m.def("read", &read_image, py::arg("source"), py::kw_only(), py::arg("format") = py::none(), py::arg("info") = false,
        py::arg("planes") = false,
        R"(Reads an image from a file (str or os.PathLike), from bytes or from a
binary file object (anything with read(), such as io.BytesIO or a file
opened with "rb"), which is read to its end.

Returns a NumPy array of height x width x components (height x width for one
component) in the smallest integer type that holds every component's samples
(uint8, int8, uint16, int16, uint32, int32); with planes=True a list of one
2-D array per component instead (needed when the components differ in size);
with info=True a pair of that and a dict of the format, colour space, image
area and the components' offsets, sampling steps, sizes, precisions,
signedness and types, and for an image whose colours an embedded ICC
profile defines (colour space rgb or gray) the profile's bytes as "icc".
format names the input format (else it is detected);
further keywords are options of its decoder (maxlyrs=1, reduce=1,
area=(x0, y0, x1, y1), maxsamples=N; lorq.options(format, "r") lists them).
Raises lorq.OptionError (a ValueError) or TypeError for a keyword the
decoder does not take or a value it would not accept; for a failure of the
decoder, with its messages, lorq.CorruptError (damaged data),
lorq.UnsupportedError (a feature the library lacks, an unknown format),
lorq.LimitError (the sample limit, the memory at hand), lorq.OptionError,
MemoryError, or OSError (FileNotFoundError, PermissionError and the other
subclasses by the error number) for a file that cannot be opened or read.)");
  m.def("write", &write_image, py::arg("path"), py::arg("array"), py::kw_only(), py::arg("format") = py::none(),
        py::arg("colorspace") = py::none(), py::arg("prec") = py::none(), py::arg("icc") = py::none(),
        R"(Writes an integer array (height x width [x components]) as an image.

path: a file name, whose extension gives the format unless format is given;
None returns the encoded bytes instead; a binary file object (anything with
write()) receives them (format= is needed unless its name has an extension).
array: also a list of 2-D arrays, one per component, as read(planes=True)
gives them; a plane smaller than the largest is subsampled by the whole
steps its size gives (257 columns of 513: every second column).
colorspace: "srgb" (default for 3 or 4 components), "sgray" (1 or 2),
"sycc", "rgb", "gray", "ycbcr", "unknown" and others, any that read()
gives; a component beyond the colour channels is opacity.  icc: the bytes
of an ICC profile (info["icc"] of read()) for rgb or gray; JP2 without one
writes rgb, gray and ycbcr as srgb, sgray and sycc with a warning.
prec: bits a sample, one for all components or one each (default: the
array's type).  Further
keywords are options of the format's encoder: rate=0.05, mode="real",
numrlvls=5, sop=True -> "rate=0.05 mode=real numrlvls=5 sop" (numbers as
numbers or their text, names in any case; lorq.options(format) lists them).
The file is replaced only when it is written completely.  Raises
lorq.OptionError (a ValueError) or TypeError for a keyword the encoder does
not take or a value it would not accept, before anything is written;
for a failure of the encoder, with its messages, lorq.UnsupportedError (the
format cannot hold the image as asked), lorq.OptionError (an option value
the encoder refuses), lorq.LimitError, MemoryError or OSError; ValueError
for samples that do not fit; OSError for a file that cannot be written.)");
  m.def("transcode", &transcode_file, py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("format") = py::none(),
        R"(Re-codes a JPEG-2000 file (jp2, jpc, jph or jhc) into another without reconstructing samples
(lossless transcoding): the output decodes to exactly the samples the input decodes to, also for 9/7
streams.

src, dst: paths; the output format (jp2, jpc, jph or jhc) comes from dst's extension unless format is
given. Keywords maxlyrs=N, maxpkts=N, maxsamples=N go to the decoder; prg="rpcl", sop=True, eph=True,
plt=True, tlm=True, threads=N, ht=True and the code-block styles lazy, termall, segsym, pterm,
resetprob to the encoder. ht=True (implied by jph and jhc) re-codes the blocks as HT code blocks,
each as the HT set that stops where its decoding stopped; an HT input written to jp2 or jpc without
it gets MQ code blocks.  Other encoder options raise lorq.OptionError ("option X cannot be changed when
transcoding"); a damaged input raises lorq.CorruptError, as read() does.)");
  m.def("options", &options, py::arg("format"), py::arg("mode") = "w",
        "The keyword options of the format's encoder (mode 'w') or decoder ('r'): a dict of each option's name\n"
        "and what its value is.  Other keywords, and values of the wrong kind, raise lorq.OptionError or\n"
        "TypeError before anything is read or written.");
  m.def("formats", &formats, py::arg("mode") = py::none(),
        "The names of the image formats, in the order of their ids; formats('r') or formats('w') only those\n"
        "that this build decodes or encodes (JPEG, PNG and TIFF need their libraries).");
}
