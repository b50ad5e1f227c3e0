// The byte streams under the serialized collection format.
//
// One byte per bool and u8, a u32 as four little-endian bytes. Failures are
// sticky: once good() is false it stays false and nothing more is written or
// read. InMemStream never reads past its end. A stream is used by one thread
// at a time.
#ifndef SEFTA_SERVICES_STREAMS_H_
#define SEFTA_SERVICES_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sefta::services {

class OutStream {
 public:
  static constexpr uint32_t genericerror = 1;

  OutStream() = default;
  virtual ~OutStream() = default;
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;

  OutStream& operator<<(uint8_t value) {
    return Append(reinterpret_cast<const char*>(&value), 1);
  }
  OutStream& operator<<(bool value) {
    return *this << static_cast<uint8_t>(value ? 1 : 0);
  }
  OutStream& operator<<(uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF),
                           static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF),
                           static_cast<char>((value >> 24) & 0xFF)};
    return Append(bytes, 4);
  }
  // Appends `count` raw bytes with no length of their own. A null `bytes`
  // with a non-zero count fails the stream.
  OutStream& write(const char* bytes, uint32_t count);
  // For writers that build their bytes in place: appends `count` bytes for
  // the caller to fill in at once, and returns where they begin. Null when
  // the stream keeps no storage of its own to hand out (then use write), or
  // when it has failed; a growth without memory fails the stream as a
  // write would.
  char* Extend(uint32_t count) {
    if (error_ != 0) return nullptr;
    if (count <= Room()) {
      char* at = next_;
      next_ += count;
      return at;
    }
    bool failed = false;
    char* at = Space(count, &failed);
    if (failed) error_ = genericerror;
    return at;
  }
  // For writers that learn their byte count only while they write: at least
  // `count` bytes of room after the bytes written so far, which Commit then
  // appends (any part of the room, from its start). Bytes put into the room
  // and not committed yet survive a later Reserve, which may move them.
  // Null when the stream has failed or keeps no storage to lend (*failed
  // false), or when the room cannot be had (*failed true; the stream stays
  // as it was, for the caller to fail or not).
  char* Reserve(size_t count, bool* failed) {
    *failed = false;
    if (error_ != 0) return nullptr;
    if (count <= Room()) return next_;
    return MoreRoom(count, failed);
  }
  // Appends the first `count` bytes of the room Reserve gave.
  void Commit(size_t count) { next_ += count; }
  bool good() const { return error_ == 0; }
  // Makes good() false (a code of 0 counts as genericerror); returns the
  // code.
  uint32_t setbad(uint32_t code);

 protected:
  // Appends raw bytes that do not fit the room; false when they cannot be
  // kept.
  virtual bool Put(const char* bytes, size_t count) = 0;
  // Extend's work when the room is too small: null (and *failed false) when
  // not supported; null with *failed true when the bytes cannot be kept.
  virtual char* Space(size_t /*count*/, bool* /*failed*/) { return nullptr; }
  // Reserve's work when the room is too small: afterwards next_ and limit_
  // hold at least `count` bytes, or null as Reserve says.
  virtual char* MoreRoom(size_t /*count*/, bool* /*failed*/) {
    return nullptr;
  }

  // The room a stream with storage of its own lends: writes that fit land
  // at next_ without a call. Empty (both null) for streams without storage.
  size_t Room() const { return static_cast<size_t>(limit_ - next_); }
  char* next_ = nullptr;
  char* limit_ = nullptr;

 private:
  OutStream& Append(const char* bytes, size_t count) {
    if (error_ != 0) return *this;
    if (count <= Room()) {
      std::memcpy(next_, bytes, count);
      next_ += count;
    } else if (!Put(bytes, count)) {
      error_ = genericerror;
    }
    return *this;
  }

  uint32_t error_ = 0;
};

// Grows geometrically on the C heap. A growth that cannot get memory, or
// that would pass 4 GiB - 1 bytes (str counts in a u32), fails the stream
// and keeps what was written before.
class OutMemStream : public OutStream {
 public:
  OutMemStream() = default;
  // Releases the storage unless str handed it out.
  ~OutMemStream() override;

  // Sets `bytes` to the bytes written so far and returns their count. The
  // storage then passes to the caller, who gives it back with freestr; the
  // stream writes nothing more (a later write fails it) and no longer frees
  // it. Calling str again hands out the same bytes. An empty stream hands
  // out a valid pointer too (null only when even that allocation fails).
  uint32_t str(char*& bytes);
  // Gives back what str handed out (sets bytes to null); accepts null.
  static void freestr(char*& bytes);
  // Forgets the storage (freeing it unless str handed it out), so the stream
  // is empty and writable again; a failure stays. 0.
  int16_t release_str();

 protected:
  bool Put(const char* bytes, size_t count) override;
  char* Space(size_t count, bool* failed) override;
  char* MoreRoom(size_t count, bool* failed) override;

 private:
  // Bytes written so far: up to next_, or all of them once handed out.
  size_t Size() const {
    return handedOut_ ? handedSize_ : static_cast<size_t>(next_ - data_);
  }
  bool Grow(size_t needed);

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t handedSize_ = 0;
  bool handedOut_ = false;
};

class InStream {
 public:
  static constexpr uint32_t genericerr = 1;

  InStream() = default;
  virtual ~InStream() = default;
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;

  // A failed read leaves `value` as it was.
  InStream& operator>>(uint8_t& value) {
    char byte;
    if (Fetch(&byte, 1)) value = static_cast<uint8_t>(byte);
    return *this;
  }
  InStream& operator>>(uint32_t& value) {
    unsigned char bytes[4];
    if (Fetch(reinterpret_cast<char*>(bytes), 4)) {
      value = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) |
              (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
    }
    return *this;
  }
  // A byte other than 0 or 1 is malformed and fails the stream.
  InStream& operator>>(bool& value);
  // For readers that can use the bytes where they are: consumes `count`
  // bytes and returns where they begin, or returns null and consumes
  // nothing when the stream keeps no such bytes (then read them into a
  // buffer as usual; a failed or short stream also gives null).
  const char* View(uint32_t count) {
    if (error_ != 0) return nullptr;
    if (count <= Ahead()) {
      const char* at = next_;
      next_ += count;
      return at;
    }
    return Borrow(count);
  }
  // Copies `count` bytes; fewer than `count` left fails the stream and
  // copies nothing. A null `into` with a non-zero count fails the stream.
  InStream& read(char* into, uint32_t count);
  bool good() const { return error_ == 0; }
  // Makes good() false (a code of 0 counts as genericerr); returns the code.
  uint32_t setbad(uint32_t code);
  // True as soon as every byte has been consumed.
  virtual bool eof() = 0;
  // Bytes not yet consumed; readers check lengths against it before they
  // allocate.
  virtual size_t remaining() const = 0;

 protected:
  // Takes exactly `count` bytes that are not all ahead in the window; false
  // (nothing taken) when fewer remain.
  virtual bool Take(char* into, size_t count) = 0;
  // View's work when the window is too short: null when not supported or
  // fewer remain.
  virtual const char* Borrow(size_t /*count*/) { return nullptr; }

  // The bytes a stream with storage of its own has ahead: reads that fit
  // are served from next_ without a call. Empty (both null) otherwise.
  size_t Ahead() const { return static_cast<size_t>(end_ - next_); }
  const char* next_ = nullptr;
  const char* end_ = nullptr;

 private:
  bool Fetch(char* into, size_t count) {
    if (error_ != 0) return false;
    if (count <= Ahead()) {
      std::memcpy(into, next_, count);
      next_ += count;
      return true;
    }
    if (Take(into, count)) return true;
    error_ = genericerr;
    return false;
  }

  uint32_t error_ = 0;
};

// Its window is the whole of the caller's buffer.
class InMemStream : public InStream {
 public:
  // Reads the caller's buffer, which stays the caller's and must outlive the
  // stream. A null `bytes` with a non-zero count gives a failed, empty
  // stream.
  InMemStream(const char* bytes, uint32_t count);
  ~InMemStream() override = default;

  bool eof() override { return next_ == end_; }
  size_t remaining() const override { return Ahead(); }

 protected:
  // Everything there is lies in the window: what does not fit it is not
  // there.
  bool Take(char* /*into*/, size_t /*count*/) override { return false; }
};

}  // namespace sefta::services

#endif  // SEFTA_SERVICES_STREAMS_H_
