// Shared between a JoinHandle and the completion of its task.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::runtime_detail {

struct RuntimeCore;
using TaskStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct TaskState {
  TaskState(std::weak_ptr<RuntimeCore> c, TaskStrand s) : core(std::move(c)), strand(std::move(s)) {}

  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
  std::weak_ptr<RuntimeCore> core;
  // Emitted only on `strand`, where the task runs.
  boost::asio::cancellation_signal signal;
  // A strand must not outlive its io_context, so this copy, and the slot's
  // handler, are dropped as soon as the task's completion handler is gone (run
  // or destroyed with the runtime).
  std::mutex strand_mu;
  std::optional<TaskStrand> strand;
};

}  // namespace qv::runtime_detail
