// What a child writes to its piped standard output, read through Asio as the tunnel tool's
// output is read, for the child-process tests of both systems.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <string>
#include <utility>

#include "platform/process.hpp"

namespace hollimar::platform::child_output {

// Everything the child writes to the pipe until it closes it.
inline std::string read_all(PipeEnd pipe) {
  boost::asio::io_context io;
  boost::asio::readable_pipe reader(io, pipe.release());
  std::string out;
  boost::system::error_code ec;
  boost::asio::read(reader, boost::asio::dynamic_buffer(out), ec);
#ifdef _WIN32
  // The writer's close reads as a broken pipe there.
  constexpr int BROKEN_PIPE = 109;
  EXPECT_TRUE(ec == boost::asio::error::eof || ec.value() == BROKEN_PIPE) << ec.message();
#else
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
#endif
  return out;
}

// Runs the child with its standard output piped; returns the output and the status.
inline std::pair<std::string, ExitStatus> run(ProcessOptions options) {
  options.stdout_mode = Stdio::pipe;
  Child child = Child::spawn(options);
  std::string out = read_all(*child.take_stdout());
  return {out, child.wait()};
}

}  // namespace hollimar::platform::child_output
