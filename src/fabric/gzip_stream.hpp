#pragma once
// Streams for the context-data parts: an in-memory pipe that hands bytes from one task to another without
// buffering them, a gzip writer that compresses into a byte sink as data arrives, and a gzip reader that
// decompresses an in-memory part as its caller reads.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::fabric {

// One writer task and one reader task. Write blocks until the reader has taken every byte; closing either
// side wakes the other: a write after the reader closed fails, a read after the writer closed sees the end
// (or the writer's error).
class Pipe {
 public:
  // Fails with "io: read/write on closed pipe" once the reading side is closed.
  errors::Err Write(eth::BytesView b);
  // No more writes; the reader gets the end of the data, or `err` when one is given.
  void CloseWrite(errors::Err err = nullptr);
  // Up to buf.size() bytes; 0 at the end.
  errors::Result<size_t> Read(std::span<uint8_t> buf);
  // No more reads; a blocked or later Write fails.
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  eth::BytesView pending_;
  bool writeClosed_ = false, readClosed_ = false;
  errors::Err writeErr_;
};

// gzip (RFC 1952) at the default compression level into a sink; Close writes the trailer.
class GzipWriter {
 public:
  using Sink = std::function<errors::Err(eth::BytesView)>;
  explicit GzipWriter(Sink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  errors::Err Write(eth::BytesView b);
  errors::Err Close();

 private:
  errors::Err run(eth::BytesView in, int flush);
  struct State;
  std::unique_ptr<State> st_;
  Sink sink_;
  errors::Err err_;
};

// Decompresses a gzip stream held in memory as it is read. Open checks the header.
class GzipReader {
 public:
  static errors::Result<std::unique_ptr<GzipReader>> Open(eth::Bytes compressed);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to buf.size() bytes; 0 at the end of the stream. A corrupt stream fails.
  errors::Result<size_t> Read(std::span<uint8_t> buf);

 private:
  GzipReader() = default;
  struct State;
  std::unique_ptr<State> st_;
  eth::Bytes in_;
  bool done_ = false;
};

}  // namespace vyn::fabric
