// A stand-in for <expected> where the standard library has it but the
// compiler cannot use it: libstdc++ 12 declares std::expected only when the
// compiler reports C++20 concepts at level 202002, which clang 16 does not.
// The fuzzing builds (clang with libFuzzer) include this header through
// errors.h; g++ builds get the real <expected> and nothing below.
//
// It provides what libstdc++ 12 offers of std::unexpected,
// std::bad_expected_access, std::unexpect and std::expected<T, E> (also for
// T = void): construction from a value, an unexpected or another expected,
// in-place construction, copy, move, assignment, emplace, swap, the observers
// (has_value, operator bool, *, ->, value, error, value_or) and equality. The
// monadic operations are left out, as g++ 12 has none. Unlike the standard
// class templates, these are not usable in constant expressions and their
// assignments give only the basic exception guarantee when a move may throw.
#pragma once

#include <expected>

#ifndef __cpp_lib_expected

#include <exception>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Declared ahead because the traits below name both templates before their definitions.
template <class E>
class unexpected;

template <class T, class E>
class expected;

namespace pgv_expected_detail {

// Matches the bare type only: a const or reference form of unexpected gives false, so callers with
// a deduced type strip it with remove_cvref_t first.
template <class X>
struct isUnexpected : false_type {};
template <class E>
struct isUnexpected<unexpected<E>> : true_type {};

// Lets the comparison of an expected with a plain value step aside when the other operand is
// itself an expected.
template <class X>
struct isExpected : false_type {};
template <class T, class E>
struct isExpected<expected<T, E>> : true_type {};

}  // namespace pgv_expected_detail

// bad_expected_access<void> is the base of the exceptions value() throws.
template <class E>
class bad_expected_access;

// Not dependent on E, so one handler for const bad_expected_access<void>& catches the exception
// whatever the error type is.
template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without value"; }

 protected:
  // Protected, so that this base exists only as part of a derived exception and cannot be created
  // or copied out by itself.
  bad_expected_access() noexcept = default;
  bad_expected_access(const bad_expected_access&) = default;
  bad_expected_access(bad_expected_access&&) = default;
  bad_expected_access& operator=(const bad_expected_access&) = default;
  bad_expected_access& operator=(bad_expected_access&&) = default;
  ~bad_expected_access() override = default;
};

// bad_expected_access<E> carries the error of the expected whose value()
// was asked for.
template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  // Takes E by value and moves it into place, so the caller decides whether the error is copied or
  // moved into the exception.
  explicit bad_expected_access(E e) : unex_(std::move(e)) {}
  E& error() & noexcept { return unex_; }
  const E& error() const& noexcept { return unex_; }
  // On an expiring exception the error can be moved out. The const form below yields const E&&,
  // from which an ordinary move constructor cannot take, so that normally ends in a copy.
  E&& error() && noexcept { return std::move(unex_); }
  const E&& error() const&& noexcept { return std::move(unex_); }

 private:
  E unex_;
};

// unexpect_t selects the error-constructing overloads of expected.
struct unexpect_t {
  // Being explicit, the constructor keeps a bare {} argument from turning into this tag.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// unexpected<E> holds an error on its way into an expected.
template <class E>
class unexpected {
  // is_object_v shuts out references, functions and void. A nested unexpected is refused as well,
  // so an error is wrapped exactly once.
  static_assert(is_object_v<E> && !is_array_v<E> && !is_const_v<E> && !is_volatile_v<E> &&
                    !pgv_expected_detail::isUnexpected<E>::value,
                "unexpected<E> needs a non-array, non-cv object type E");

 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;

  // Without the first condition this forwarding constructor would beat the copy constructor for a
  // non-const unexpected; without the second, a lone in_place tag could be taken for the error.
  // The default Err = E lets a braced initializer be passed.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             !is_same_v<remove_cvref_t<Err>, in_place_t> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) noexcept(is_nothrow_constructible_v<E, Err>)
      : unex_(std::forward<Err>(e)) {}

  // Builds the error directly from its constructor arguments, with no temporary E to move from.
  template <class... Args>
    requires is_constructible_v<E, Args...>
  constexpr explicit unexpected(in_place_t, Args&&... args) noexcept(
      is_nothrow_constructible_v<E, Args...>)
      : unex_(std::forward<Args>(args)...) {}

  // A separate overload is needed because a braced list cannot be deduced through a forwarding
  // pack.
  template <class U, class... Args>
    requires is_constructible_v<E, initializer_list<U>&, Args...>
  constexpr explicit unexpected(in_place_t, initializer_list<U> il, Args&&... args) noexcept(
      is_nothrow_constructible_v<E, initializer_list<U>&, Args...>)
      : unex_(il, std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  // The four overloads pass on constness and value category. A named unexpected is an lvalue, so
  // code that wants to move the error out writes std::move(e.error()).
  constexpr const E& error() const& noexcept { return unex_; }
  constexpr E& error() & noexcept { return unex_; }
  constexpr const E&& error() const&& noexcept { return std::move(unex_); }
  constexpr E&& error() && noexcept { return std::move(unex_); }

  constexpr void swap(unexpected& other) noexcept(is_nothrow_swappable_v<E>) {
    using std::swap;
    // The using declaration hides the member swap, so this call considers std::swap and any
    // overload found in E's own namespace.
    swap(unex_, other.unex_);
  }

  // The error types may differ, as long as their values can be compared with ==.
  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

  friend constexpr void swap(unexpected& x, unexpected& y) noexcept(noexcept(x.swap(y)))
    requires is_swappable_v<E>
  {
    x.swap(y);
  }

 private:
  E unex_;
};

// Err is deduced apart from E, so the constructors cannot supply E by themselves. The guide takes
// its argument by value, so a string literal gives unexpected<const char*> and not an array type.
template <class E>
unexpected(E) -> unexpected<E>;

// expected<T, E> holds either a value of type T or an error of type E.
template <class T, class E>
class expected {
  // The tags and unexpected are refused as T because the constructors use those very types to tell
  // a value from an error.
  static_assert(!is_reference_v<T> && !is_function_v<T> && !is_array_v<T> &&
                    !is_same_v<remove_cv_t<T>, in_place_t> &&
                    !is_same_v<remove_cv_t<T>, unexpect_t> &&
                    !pgv_expected_detail::isUnexpected<remove_cv_t<T>>::value,
                "expected<T, E>: T is not a valid value type");

  // True when T, or unexpected<E>, can be made from the whole expected<U, G>. The converting
  // constructors then drop out, so the source is not unwrapped: with T = std::any, a copyable
  // expected<int, G> is stored whole as the value.
  template <class U, class G>
  static constexpr bool convertsFrom =
      is_constructible_v<T, expected<U, G>&> || is_constructible_v<T, expected<U, G>> ||
      is_constructible_v<T, const expected<U, G>&> ||
      is_constructible_v<T, const expected<U, G>> || is_convertible_v<expected<U, G>&, T> ||
      is_convertible_v<expected<U, G>, T> || is_convertible_v<const expected<U, G>&, T> ||
      is_convertible_v<const expected<U, G>, T> ||
      is_constructible_v<unexpected<E>, expected<U, G>&> ||
      is_constructible_v<unexpected<E>, expected<U, G>> ||
      is_constructible_v<unexpected<E>, const expected<U, G>&> ||
      is_constructible_v<unexpected<E>, const expected<U, G>>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // Construction.

  constexpr expected()
    requires is_default_constructible_v<T>
      : val_(), has_(true) {}

  // The initializer list sets only the flag; the body then brings to life the one union member it
  // selects. If that construction throws, the destructor does not run, so no member is destroyed
  // that was never built.
  constexpr expected(const expected& other)
    requires is_copy_constructible_v<T> && is_copy_constructible_v<E>
      : has_(other.has_) {
    if (has_) {
      std::construct_at(std::addressof(val_), other.val_);
    } else {
      std::construct_at(std::addressof(unex_), other.unex_);
    }
  }

  // The source keeps its flag: it still holds a value or an error, only a moved-from one, and its
  // destructor still has to destroy it.
  constexpr expected(expected&& other) noexcept(is_nothrow_move_constructible_v<T> &&
                                                is_nothrow_move_constructible_v<E>)
    requires is_move_constructible_v<T> && is_move_constructible_v<E>
      : has_(other.has_) {
    if (has_) {
      std::construct_at(std::addressof(val_), std::move(other.val_));
    } else {
      std::construct_at(std::addressof(unex_), std::move(other.unex_));
    }
  }

  // Reads the source through has_value(), * and error(), since expected<U, G> is a different class
  // whose private members are out of reach. The constructor is explicit as soon as either the
  // value or the error would need an explicit conversion.
  template <class U, class G>
    requires is_constructible_v<T, const U&> && is_constructible_v<E, const G&> &&
             (!convertsFrom<U, G>)
  constexpr explicit(!is_convertible_v<const U&, T> || !is_convertible_v<const G&, E>)
      expected(const expected<U, G>& other)
      : has_(other.has_value()) {
    if (has_) {
      std::construct_at(std::addressof(val_), *other);
    } else {
      std::construct_at(std::addressof(unex_), other.error());
    }
  }

  template <class U, class G>
    requires is_constructible_v<T, U> && is_constructible_v<E, G> && (!convertsFrom<U, G>)
  constexpr explicit(!is_convertible_v<U, T> || !is_convertible_v<G, E>)
      expected(expected<U, G>&& other)
      : has_(other.has_value()) {
    if (has_) {
      // other has a name and so is an lvalue; without std::move the value would be copied.
      std::construct_at(std::addressof(val_), std::move(*other));
    } else {
      std::construct_at(std::addressof(unex_), std::move(other.error()));
    }
  }

  // Serves a plain "return value;" in a function that returns an expected. The conditions leave
  // the tag, expected itself and unexpected to their own constructors, and the conversion is
  // implicit only where U converts to T implicitly.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, expected> &&
             !pgv_expected_detail::isUnexpected<remove_cvref_t<U>>::value &&
             is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& v)
      : val_(std::forward<U>(v)), has_(true) {}

  // Copies the error, so the unexpected stays usable afterwards.
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : unex_(e.error()), has_(false) {}

  // Chosen for a temporary unexpected, as in "return errors::Unexpected(...)", and moves the error
  // into the result.
  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e)
      : unex_(std::move(e.error())), has_(false) {}

  // The in_place tag asks for a value built from args inside the union; with no args the value is
  // value-initialized.
  template <class... Args>
    requires is_constructible_v<T, Args...>
  constexpr explicit expected(in_place_t, Args&&... args)
      : val_(std::forward<Args>(args)...), has_(true) {}

  template <class U, class... Args>
    requires is_constructible_v<T, initializer_list<U>&, Args...>
  constexpr explicit expected(in_place_t, initializer_list<U> il, Args&&... args)
      : val_(il, std::forward<Args>(args)...), has_(true) {}

  // The unexpect tag selects the error, which keeps this apart from building a value even when T
  // and E are the same type.
  template <class... Args>
    requires is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : unex_(std::forward<Args>(args)...), has_(false) {}

  template <class U, class... Args>
    requires is_constructible_v<E, initializer_list<U>&, Args...>
  constexpr explicit expected(unexpect_t, initializer_list<U> il, Args&&... args)
      : unex_(il, std::forward<Args>(args)...), has_(false) {}

  // The union does not destroy its members, so the live one has to be destroyed by hand.
  constexpr ~expected() { destroy(); }

  // Assignment.

  constexpr expected& operator=(const expected& other)
    requires is_copy_assignable_v<T> && is_copy_constructible_v<T> &&
             is_copy_assignable_v<E> && is_copy_constructible_v<E>
  {
    if (this == &other) return *this;
    if (has_ && other.has_) {
      // With the same member alive on both sides, plain assignment lets it reuse what it already
      // owns, such as a string's buffer.
      val_ = other.val_;
    } else if (!has_ && !other.has_) {
      unex_ = other.unex_;
    } else if (other.has_) {
      // The copy is made before the old error is destroyed, so a copy constructor that throws
      // leaves this object unchanged.
      T tmp(other.val_);
      setValue(std::move(tmp));
    } else {
      E tmp(other.unex_);
      setError(std::move(tmp));
    }
    return *this;
  }

  // Assignment is used when both sides hold the same kind and construction when they differ, so
  // the noexcept condition and the constraints ask for both.
  constexpr expected& operator=(expected&& other) noexcept(
      is_nothrow_move_assignable_v<T> && is_nothrow_move_constructible_v<T> &&
      is_nothrow_move_assignable_v<E> && is_nothrow_move_constructible_v<E>)
    requires is_move_assignable_v<T> && is_move_constructible_v<T> &&
             is_move_assignable_v<E> && is_move_constructible_v<E>
  {
    if (this == &other) return *this;
    if (has_ && other.has_) {
      val_ = std::move(other.val_);
    } else if (!has_ && !other.has_) {
      unex_ = std::move(other.unex_);
    } else if (other.has_) {
      // Moves straight from the source without a temporary. other keeps its flag and is left with
      // a moved-from value.
      setValue(std::move(other.val_));
    } else {
      setError(std::move(other.unex_));
    }
    return *this;
  }

  // T must be both constructible and assignable from U, because which of the two is used depends
  // on the state at run time.
  template <class U = T>
    requires(!is_same_v<expected, remove_cvref_t<U>> &&
             !pgv_expected_detail::isUnexpected<remove_cvref_t<U>>::value &&
             is_constructible_v<T, U> && is_assignable_v<T&, U>)
  constexpr expected& operator=(U&& v) {
    if (has_) {
      val_ = std::forward<U>(v);
    } else {
      // Built first, so that a failing conversion happens while the old error is still alive.
      T tmp(std::forward<U>(v));
      setValue(std::move(tmp));
    }
    return *this;
  }

  // Leaves the object holding an error whatever it held before: an existing error is assigned
  // over, a value is destroyed and replaced.
  template <class G>
    requires is_constructible_v<E, const G&> && is_assignable_v<E&, const G&>
  constexpr expected& operator=(const unexpected<G>& e) {
    if (!has_) {
      unex_ = e.error();
    } else {
      E tmp(e.error());
      setError(std::move(tmp));
    }
    return *this;
  }

  template <class G>
    requires is_constructible_v<E, G> && is_assignable_v<E&, G>
  constexpr expected& operator=(unexpected<G>&& e) {
    if (!has_) {
      unex_ = std::move(e.error());
    } else {
      // The only step that runs E's constructor from a G; it comes before the value is destroyed.
      E tmp(std::move(e.error()));
      setError(std::move(tmp));
    }
    return *this;
  }

  // The old content is destroyed before the new value is built, so construction must not throw, or
  // neither member would be alive. For the same reason args must not refer to the current content.
  template <class... Args>
    requires is_nothrow_constructible_v<T, Args...>
  constexpr T& emplace(Args&&... args) noexcept {
    destroy();
    std::construct_at(std::addressof(val_), std::forward<Args>(args)...);
    has_ = true;
    return val_;
  }

  // Same order and same no-throw demand as the overload above, for types built from a braced list.
  template <class U, class... Args>
    requires is_nothrow_constructible_v<T, initializer_list<U>&, Args...>
  constexpr T& emplace(initializer_list<U> il, Args&&... args) noexcept {
    destroy();
    std::construct_at(std::addressof(val_), il, std::forward<Args>(args)...);
    has_ = true;
    return val_;
  }

  constexpr void swap(expected& other) noexcept(
      is_nothrow_move_constructible_v<T> && is_nothrow_swappable_v<T> &&
      is_nothrow_move_constructible_v<E> && is_nothrow_swappable_v<E>)
    requires is_swappable_v<T> && is_swappable_v<E> && is_move_constructible_v<T> &&
             is_move_constructible_v<E>
  {
    using std::swap;
    if (has_ && other.has_) {
      // The block-scope using declaration hides the member swap, so the swap of T itself is found.
      swap(val_, other.val_);
    } else if (!has_ && !other.has_) {
      swap(unex_, other.unex_);
    } else if (has_) {
      // The value is parked in tmp because setError destroys val_ before it builds the error here.
      // other's error has been moved from by then, and setValue destroys it and puts the parked
      // value in its place.
      T tmp(std::move(val_));
      setError(std::move(other.unex_));
      other.setValue(std::move(tmp));
    } else {
      // Runs the mixed case from the other side, where has_ is true, so it calls itself only once.
      other.swap(*this);
    }
  }

  // Takes part only if the member swap's own constraints hold for T and E.
  friend constexpr void swap(expected& x, expected& y) noexcept(noexcept(x.swap(y)))
    requires requires { x.swap(y); }
  {
    x.swap(y);
  }

  // Observers.

  constexpr const T* operator->() const noexcept { return std::addressof(val_); }
  // Neither -> nor * looks at has_; the caller must know that a value is present, for without one
  // the access is undefined behaviour.
  constexpr T* operator->() noexcept { return std::addressof(val_); }
  constexpr const T& operator*() const& noexcept { return val_; }
  constexpr T& operator*() & noexcept { return val_; }
  constexpr const T&& operator*() const&& noexcept { return std::move(val_); }
  // Lets *std::move(result) move the value out; the object still counts as holding a value
  // afterwards.
  constexpr T&& operator*() && noexcept { return std::move(val_); }

  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }

  // The checked form of *: without a value it throws an exception that carries a copy of the
  // error.
  constexpr const T& value() const& {
    if (!has_) throw bad_expected_access<E>(unex_);
    return val_;
  }
  constexpr T& value() & {
    // as_const makes the exception copy the error through a const reference, so the one stored
    // here is not changed.
    if (!has_) throw bad_expected_access<E>(std::as_const(unex_));
    return val_;
  }
  constexpr const T&& value() const&& {
    if (!has_) throw bad_expected_access<E>(std::move(unex_));
    return std::move(val_);
  }
  constexpr T&& value() && {
    // The object is expiring, so the error is moved into the exception and not copied.
    if (!has_) throw bad_expected_access<E>(std::move(unex_));
    return std::move(val_);
  }

  // The mirror image of *: unchecked, and valid only while has_ is false.
  constexpr const E& error() const& noexcept { return unex_; }
  constexpr E& error() & noexcept { return unex_; }
  constexpr const E&& error() const&& noexcept { return std::move(unex_); }
  constexpr E&& error() && noexcept { return std::move(unex_); }

  template <class U>
  constexpr T value_or(U&& v) const& {
    // The fallback is converted to T only when there is no value, but the caller's argument
    // expression has been evaluated either way. The result is a new T, not a reference.
    return has_ ? val_ : static_cast<T>(std::forward<U>(v));
  }
  template <class U>
  constexpr T value_or(U&& v) && {
    // Moves the value out of an expiring expected, which allows types that can be moved but not
    // copied.
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(v));
  }

  // Equality.

  template <class T2, class E2>
    requires(!is_void_v<T2>)
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    // The flags are compared first, so the next line reads the same kind of member on both sides,
    // the one that is alive.
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? static_cast<bool>(*x == *y) : static_cast<bool>(x.error() == y.error());
  }

  // Compares with a bare value; an expected that holds an error equals no value. The constraint
  // leaves two expecteds to the overload above.
  template <class T2>
    requires(!pgv_expected_detail::isExpected<T2>::value)
  friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && static_cast<bool>(*x == v);
  }

  // An expected that holds a value is unequal to any unexpected, and its error is not read in that
  // case.
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && static_cast<bool>(x.error() == e.error());
  }

 private:
  // Ends the life of the active member but leaves has_ as it was, so the caller must build a new
  // member and set the flag at once, or be the destructor.
  constexpr void destroy() noexcept {
    if (has_) {
      std::destroy_at(std::addressof(val_));
    } else {
      std::destroy_at(std::addressof(unex_));
    }
  }

  // setValue and setError switch the active member; the caller has already
  // built the new content, so only a move can throw here.
  constexpr void setValue(T&& v) {
    // Requires that an error is alive, since it is destroyed unconditionally. v must not refer
    // into that error.
    std::destroy_at(std::addressof(unex_));
    std::construct_at(std::addressof(val_), std::move(v));
    has_ = true;
  }
  // The counterpart of setValue, to be called only while a value is alive; the flag changes after
  // the new member is built.
  constexpr void setError(E&& e) {
    std::destroy_at(std::addressof(val_));
    std::construct_at(std::addressof(unex_), std::move(e));
    has_ = false;
  }

  // Both members share storage and at most one is alive. The union neither builds nor destroys
  // them on its own, hence the construct_at and destroy_at calls in this class.
  union {
    T val_;
    E unex_;
  };
  // Tells which union member is alive: true for val_, false for unex_.
  bool has_;
};

// expected<void, E> is either "done" or an error of type E.
template <class T, class E>
  requires is_void_v<T>
class expected<T, E> {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // Success has no content to build, so unex_ stays unconstructed and the flag alone is the state.
  constexpr expected() noexcept : has_(true) {}

  constexpr expected(const expected& other)
    requires is_copy_constructible_v<E>
      : has_(other.has_) {
    // There is something to copy only on failure; a successful source leaves the storage
    // untouched.
    if (!has_) std::construct_at(std::addressof(unex_), other.unex_);
  }

  constexpr expected(expected&& other) noexcept(is_nothrow_move_constructible_v<E>)
    requires is_move_constructible_v<E>
      : has_(other.has_) {
    if (!has_) std::construct_at(std::addressof(unex_), std::move(other.unex_));
  }

  // Accepts only another void expected. A source that carries a value does not convert here, so a
  // value is not dropped silently.
  template <class U, class G>
    requires is_void_v<U> && is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const expected<U, G>& other)
      : has_(other.has_value()) {
    if (!has_) std::construct_at(std::addressof(unex_), other.error());
  }

  template <class U, class G>
    requires is_void_v<U> && is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(expected<U, G>&& other)
      : has_(other.has_value()) {
    if (!has_) std::construct_at(std::addressof(unex_), std::move(other.error()));
  }

  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : unex_(e.error()), has_(false) {}

  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e)
      : unex_(std::move(e.error())), has_(false) {}

  // Same state as the default constructor; the tag lets generic code create success in the same
  // way for void and non-void T.
  constexpr explicit expected(in_place_t) noexcept : has_(true) {}

  template <class... Args>
    requires is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : unex_(std::forward<Args>(args)...), has_(false) {}

  template <class U, class... Args>
    requires is_constructible_v<E, initializer_list<U>&, Args...>
  constexpr explicit expected(unexpect_t, initializer_list<U> il, Args&&... args)
      : unex_(il, std::forward<Args>(args)...), has_(false) {}

  // After success there is no live member, and destroying unex_ then would be undefined behaviour.
  constexpr ~expected() {
    if (!has_) std::destroy_at(std::addressof(unex_));
  }

  constexpr expected& operator=(const expected& other)
    requires is_copy_assignable_v<E> && is_copy_constructible_v<E>
  {
    if (this == &other) return *this;
    if (other.has_) {
      // Does nothing if this is already a success, and otherwise destroys the old error.
      emplace();
    } else if (!has_) {
      unex_ = other.unex_;
    } else {
      // Building comes before the flag changes: if the copy throws, has_ is still true and the
      // destructor will not touch the unbuilt error.
      std::construct_at(std::addressof(unex_), other.unex_);
      has_ = false;
    }
    return *this;
  }

  constexpr expected& operator=(expected&& other) noexcept(
      is_nothrow_move_constructible_v<E> && is_nothrow_move_assignable_v<E>)
    requires is_move_assignable_v<E> && is_move_constructible_v<E>
  {
    if (this == &other) return *this;
    if (other.has_) {
      emplace();
    } else if (!has_) {
      unex_ = std::move(other.unex_);
    } else {
      // other keeps its flag and a moved-from error, which its own destructor cleans up.
      std::construct_at(std::addressof(unex_), std::move(other.unex_));
      has_ = false;
    }
    return *this;
  }

  template <class G>
    requires is_constructible_v<E, const G&> && is_assignable_v<E&, const G&>
  constexpr expected& operator=(const unexpected<G>& e) {
    // An error already here is assigned over; building a second one in its storage would skip the
    // first one's destructor.
    if (!has_) {
      unex_ = e.error();
    } else {
      std::construct_at(std::addressof(unex_), e.error());
      has_ = false;
    }
    return *this;
  }

  template <class G>
    requires is_constructible_v<E, G> && is_assignable_v<E&, G>
  constexpr expected& operator=(unexpected<G>&& e) {
    if (!has_) {
      unex_ = std::move(e.error());
    } else {
      // No temporary is needed, unlike in the primary template, because success leaves no old
      // member to destroy first.
      std::construct_at(std::addressof(unex_), std::move(e.error()));
      has_ = false;
    }
    return *this;
  }

  // Turns a failure into success; repeated calls are harmless, as the error is destroyed only
  // while the flag says it is alive.
  constexpr void emplace() noexcept {
    if (!has_) {
      std::destroy_at(std::addressof(unex_));
      has_ = true;
    }
  }

  constexpr void swap(expected& other) noexcept(is_nothrow_move_constructible_v<E> &&
                                                is_nothrow_swappable_v<E>)
    requires is_swappable_v<E> && is_move_constructible_v<E>
  {
    using std::swap;
    if (has_ && other.has_) return;
    if (!has_ && !other.has_) {
      swap(unex_, other.unex_);
    } else if (has_) {
      // The error moves across in three steps: built here, destroyed there, then both flags
      // flipped. A move that throws does so before either flag has changed.
      std::construct_at(std::addressof(unex_), std::move(other.unex_));
      std::destroy_at(std::addressof(other.unex_));
      has_ = false;
      other.has_ = true;
    } else {
      // Only other is a success here, so the call with the roles exchanged takes the branch above.
      other.swap(*this);
    }
  }

  friend constexpr void swap(expected& x, expected& y) noexcept(noexcept(x.swap(y)))
    requires requires { x.swap(y); }
  {
    x.swap(y);
  }

  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }
  // Has nothing to return and does not check the flag; value() is the form that throws on failure.
  constexpr void operator*() const noexcept {}

  constexpr void value() const& {
    // Returns nothing on success, so it acts purely as a check that throws with a copy of the
    // error.
    if (!has_) throw bad_expected_access<E>(unex_);
  }
  constexpr void value() && {
    if (!has_) throw bad_expected_access<E>(std::move(unex_));
  }

  // Valid only after a failure; on success no error object exists to refer to.
  constexpr const E& error() const& noexcept { return unex_; }
  constexpr E& error() & noexcept { return unex_; }
  constexpr const E&& error() const&& noexcept { return std::move(unex_); }
  constexpr E&& error() && noexcept { return std::move(unex_); }

  template <class T2, class E2>
    requires is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    // The flags are equal here, so two successes are equal at once and the errors are compared
    // only when both are alive.
    return x.has_value() || static_cast<bool>(x.error() == y.error());
  }

  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && static_cast<bool>(x.error() == e.error());
  }

 private:
  // As an ordinary member, unex_ would have to be constructed even on success; inside a union it
  // can stay unbuilt, so E needs no default constructor.
  union {
    E unex_;
  };
  // True means done, with no live member; false means unex_ is alive and has to be destroyed.
  bool has_;
};

}  // namespace std

#endif  // __cpp_lib_expected
