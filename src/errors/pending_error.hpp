// PendingError, a Python exception held by native code, and the Result types that carry it.
#pragma once

#include "python/ref.hpp"
#include "scope/open_scope.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

namespace qelt {

// What a described error's constructor yields: the exception type and the value to create
// the exception from (a tuple of arguments, or a single argument).
struct ExceptionDescription {
  Ref type;
  Ref value;
};

// A Python exception held by native code. Either described (the exception object does not
// exist yet, so an error that is dropped or passed along costs no Python object) or created
// (it holds the exception object). It is empty only while it is being materialised.
//
// Raising a described error runs its constructor, which may register temporaries and run
// Python code: raising and materialising take the open call scope of the entry that raises.
//
// Three pointers wide, so that a Result carrying one stays cheap to return on success.
class PendingError {
 public:
  enum class State { described, created, empty };

  // The constructor builds the description when the error is raised, in the scope it is
  // raised in: it runs at most once, with the interpreter lock held. It is the only allocation
  // a described error makes.
  template <class Constructor>
    requires std::is_invocable_r_v<ExceptionDescription, Constructor&, const OpenScope&>
  [[nodiscard]] static PendingError described(Constructor constructor) {
    return PendingError(ConstructorPointer(new DescribedBy<Constructor>(std::move(constructor))), nullptr, Ref());
  }

  // The same for a constructor that is a function of one object, the subject, which the error
  // holds until it is raised: such an error allocates nothing of its own.
  template <auto construct>
    requires std::is_invocable_r_v<ExceptionDescription, decltype(construct), const OpenScope&, Ref>
  [[nodiscard]] static PendingError described_by(Ref subject) noexcept {
    return PendingError(ConstructorPointer(&of_subject<construct>), nullptr, std::move(subject));
  }

  [[nodiscard]] static PendingError created(Ref exception) noexcept {
    return PendingError(nullptr, nullptr, std::move(exception));
  }

  // A described error whose only argument is the message str, made already (typically by the
  // interpreter's own formatting once the failure is certain): such an error allocates nothing
  // of its own. The type is read from *type_slot (one of the interpreter's PyExc_* variables)
  // only when the error is raised. The factories of errors.hpp name the types native code
  // raises itself.
  [[nodiscard]] static PendingError with_message(PyObject* const* type_slot, Ref message) noexcept {
    return PendingError(nullptr, type_slot, std::move(message));
  }

  // The two ways an exception pending in the interpreter becomes a PendingError.
  // take: the pending exception, cleared. A pending NativeFault is not returned: the fault it
  // stands for is resumed instead, after the exception is printed to standard error.
  [[nodiscard]] static std::optional<PendingError> take();
  // fetch: for an interpreter call that reported failure, the pending exception as take gives
  // it, or a SystemError when the call left none.
  [[nodiscard]] static PendingError fetch();

  PendingError(PendingError&& other) noexcept
      : constructor_(std::move(other.constructor_)),
        type_slot_(std::exchange(other.type_slot_, nullptr)),
        object_(std::move(other.object_)) {}
  PendingError& operator=(PendingError&& other) noexcept {
    constructor_ = std::move(other.constructor_);
    type_slot_ = std::exchange(other.type_slot_, nullptr);
    object_ = std::move(other.object_);
    return *this;
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  // Inlined: every entry destroys the error of its outcome, and once the entry also has
  // handlers for the interpreter ending the thread, the compiler would call it out of line.
  [[gnu::always_inline]] ~PendingError() = default;

  // Sets the interpreter's error indicator from this error, consuming it.
  void raise(const OpenScope& scope) &&;

  // Makes the error created and returns its exception object, borrowed from the error.
  [[nodiscard]] PyObject* materialise(const OpenScope& scope);

  // Gives the error up without releasing anything it holds, for a thread the interpreter is
  // ending (thread_exit.hpp): a described error's constructor is leaked with its captures.
  void abandon() noexcept {
    object_.abandon();
    type_slot_ = nullptr;
    static_cast<void>(constructor_.release());
  }

  [[nodiscard]] State state() const noexcept {
    return described_state() ? State::described : object_ ? State::created : State::empty;
  }

 private:
  // Made for one error and freed with it (DescribedBy), or shared by every error of its kind and
  // never freed (OfSubject, a constant), which is why it is discarded rather than deleted.
  struct Constructor {
    constexpr Constructor() = default;
    Constructor(const Constructor&) = delete;
    Constructor& operator=(const Constructor&) = delete;
    // The subject is the error's object_: empty but for a constructor of a subject.
    virtual ExceptionDescription construct(const OpenScope& scope, Ref subject) = 0;
    virtual void discard() noexcept = 0;

   protected:
    ~Constructor() = default;
  };

  struct Discard {
    void operator()(Constructor* constructor) const noexcept { constructor->discard(); }
  };
  using ConstructorPointer = std::unique_ptr<Constructor, Discard>;

  template <class Function>
  struct DescribedBy final : Constructor {
    explicit DescribedBy(Function function) : function_(std::move(function)) {}
    ExceptionDescription construct(const OpenScope& scope, Ref /*subject*/) override {
      return function_(OpenScope::passed_on(scope));
    }
    void discard() noexcept override { delete this; }
    Function function_;
  };

  template <auto function>
  struct OfSubject final : Constructor {
    ExceptionDescription construct(const OpenScope& scope, Ref subject) override {
      return function(OpenScope::passed_on(scope), std::move(subject));
    }
    void discard() noexcept override {}
  };
  template <auto function>
  static constinit inline OfSubject<function> of_subject{};

  PendingError(ConstructorPointer constructor, PyObject* const* type_slot, Ref object) noexcept
      : constructor_(std::move(constructor)), type_slot_(type_slot), object_(std::move(object)) {}

  // The message str first: most refusals are described by one, and raise then needs one look.
  [[nodiscard]] bool described_state() const noexcept { return type_slot_ != nullptr || constructor_; }

  // Runs and frees the constructor, leaving the error empty, and raises the description.
  void raise_described(const OpenScope& scope);

  ConstructorPointer constructor_;        // set while described by a constructor
  PyObject* const* type_slot_ = nullptr;  // set while described by a message str
  Ref object_;                            // that message str, or the constructor's subject; once created, the exception
};

static_assert(sizeof(PendingError) == 3 * sizeof(void*));

// The SystemError of an interpreter call that reported failure but left no exception pending
// (PendingError::fetch's), its message str made when it is raised.
[[nodiscard, gnu::cold, gnu::noinline]] PendingError nothing_pending_error() noexcept;

template <class T>
using Result = std::expected<T, PendingError>;

// An entry's outcome: no wider than the error and the flag that tells it from a reference.
static_assert(sizeof(Result<Ref>) == sizeof(PendingError) + alignof(PendingError));

// The outcome of an operation that returns nothing but may fail.
using Status = Result<void>;

// The one way a failure is passed on: the error of a failed Result, moved out as the caller's
// own failure. `if (!found) { return propagate(found); }`
template <class T>
[[nodiscard]] std::unexpected<PendingError> propagate(Result<T>& failed) noexcept {
  return std::unexpected(std::move(failed.error()));
}

}  // namespace qelt
