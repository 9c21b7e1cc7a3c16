// What a task's result becomes where it leaves the runtime (block_on,
// with_timeout): no exception crosses that boundary. An exception escaping a
// task is logged once (error, target qv::svc::runtime, "a task ended with an
// exception", field `error`) and becomes the error "a task ended with an
// exception: {what}" of the task's own result type:
//
//   task returns                         the boundary gives
//   void                                 Status (Internal)
//   std::expected<U, E>, E opted in      the same type (E from TaskFailureError<E>)
//   anything else, T                     Result<T> (Internal)
//
// QvError is opted in here; an area's own error type opts in by specialising
// TaskFailureError next to it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/domain/error.h"

namespace qv {

// The error value of type E that stands for a task's exception (`text` is
// "a task ended with an exception: {what}").
template <class E>
struct TaskFailureError;

template <>
struct TaskFailureError<QvError> {
  static QvError make(std::string text) { return QvError(ErrorKind::Internal, std::move(text)); }
};

namespace task_result_detail {

template <class E>
concept OptedIn = requires(std::string text) {
  { TaskFailureError<E>::make(std::move(text)) } -> std::same_as<E>;
};

template <class T>
struct Outcome {
  using type = Result<T>;
  using error = QvError;
};
template <>
struct Outcome<void> {
  using type = Status;
  using error = QvError;
};
template <class U, class E>
  requires OptedIn<E>
struct Outcome<std::expected<U, E>> {
  using type = std::expected<U, E>;
  using error = E;
};

// Logs `thrown` once and gives "a task ended with an exception: {what}".
std::string report_task_exception(const std::exception_ptr& thrown);

}  // namespace task_result_detail

template <class T>
using TaskResult = typename task_result_detail::Outcome<T>::type;

// TaskResult<T>'s error for `thrown`, logged once.
template <class T>
TaskResult<T> task_failure(const std::exception_ptr& thrown) {
  using E = typename task_result_detail::Outcome<T>::error;
  return std::unexpected(TaskFailureError<E>::make(task_result_detail::report_task_exception(thrown)));
}

// A task's result, or what it threw, not yet reported: a task that loses a
// race (and throws operation_aborted as it is cancelled) is dropped silently.
template <class T>
struct CaughtTask {
  std::optional<TaskResult<T>> value;
  std::exception_ptr thrown;

  // The result; a thrown exception is reported here.
  TaskResult<T> take() && { return thrown ? task_failure<T>(thrown) : std::move(*value); }
};

template <class T>
boost::asio::awaitable<CaughtTask<T>> catch_task(boost::asio::awaitable<T> task) {
  CaughtTask<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.thrown = std::current_exception();
  }
  co_return out;
}

}  // namespace qv
