// Probes of message building: a MessageText appended to part by part, as the runtime's refusals
// build theirs, then made into a str or kept in a KeptMessage.

#include "probe.hpp"

#include "text/ascii_str.hpp"
#include "text/message_text.hpp"

#include <cstdint>

namespace qelt::probe {
namespace {

// A message takes at most this many parts.
constexpr std::size_t most_parts = 32;

// Appends each part in turn: the bytes of a bytes object, or the decimal digits of an int.
Status append_parts(MessageText& text, Arguments parts) {
  for (PyObject* part : parts) {
    if (PyLong_CheckExact(part)) {
      Result<std::size_t> number = count_of(part);
      if (!number) {
        return propagate(number);
      }
      text << std::uint64_t{*number};
      continue;
    }
    Result<std::string_view> bytes = bytes_of(part);
    if (!bytes) {
      return propagate(bytes);
    }
    text << *bytes;
  }
  return {};
}

// message_text(*parts) -> the str of the message of those parts, which must be UTF-8 together.
Result<Ref> message_text(const OpenScope& /*scope*/, Arguments parts) {
  MessageText text;
  if (Status appended = append_parts(text, parts); !appended) {
    return propagate(appended);
  }
  return utf8_str(text.text());
}

// kept_message(*parts) -> the str that a KeptMessage gives back once the message of those parts
// is kept in it, or None when it kept nothing.
Result<Ref> kept_message(const OpenScope& /*scope*/, Arguments parts) {
  MessageText text;
  if (Status appended = append_parts(text, parts); !appended) {
    return propagate(appended);
  }
  KeptMessage kept;
  text.keep(kept);
  if (kept.empty()) {
    return Ref::borrow(Py_None);
  }
  return ascii_str(kept.text());
}

// ascii_within(data, start, stop) -> whether the bytes data[start:stop] are ASCII, read as a
// view into the middle of data, the bytes around it there to be misread.
Result<Ref> ascii_within(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> data = bytes_of(args[0]);
  if (!data) {
    return propagate(data);
  }
  Result<std::size_t> start = count_of(args[1]);
  if (!start) {
    return propagate(start);
  }
  Result<std::size_t> stop = count_of(args[2]);
  if (!stop) {
    return propagate(stop);
  }
  if (*start > *stop || *stop > data->size()) {
    return std::unexpected(value_error("the bytes must lie within the data"));
  }
  return Ref::borrow(is_ascii(data->substr(*start, *stop - *start)) ? Py_True : Py_False);
}

}  // namespace

Status add_message_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{
      probe_method<message_text, 0, most_parts>("message_text"),
      probe_method<kept_message, 0, most_parts>("kept_message"),
      probe_method<ascii_within, 3>("ascii_within"),
  };
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe
