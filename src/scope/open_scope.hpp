#pragma once

namespace qelt {

namespace detail {
// The one place that opens a call scope (entry.hpp).
struct EntryDoor;
}  // namespace detail

// The proof that a call scope is open on this thread (call_scope.hpp). Only the entry's door
// makes one, beside the scope it opens, and hands it to what runs inside: registering a
// temporary, raising a described error and settling an entry's outcome each take one, so none
// of them compiles where no scope is open. Empty and trivially copied, it is handed on by value
// at no cost: the calling convention gives it no register. A copy is kept no longer than the
// call it was handed to.
class OpenScope {
 public:
  OpenScope(const OpenScope&) = default;
  OpenScope& operator=(const OpenScope&) = delete;
  ~OpenScope() = default;

 private:
  friend struct detail::EntryDoor;

  OpenScope() = default;
};

}  // namespace qelt
