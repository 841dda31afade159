#pragma once
// OpenSSL over the life of the process. OpenSSL frees its global state (locks, providers, tables) in a cleanup
// that whoever initialises it first has run at exit, unless that first caller asks it not to; threads of ours
// may still be building, using or dropping a client then, and OpenSSL used after its cleanup crashes. So the
// library initialises OpenSSL as it loads, without that cleanup. When another part of the process was first
// (Python's ssl and hashlib modules are), the cleanup is OpenSSL's to run, and its first step is a handler of
// ours that closes a gate: it waits until the work of ours inside OpenSSL has left, and keeps later work out.
namespace norvane::runtime::openssl {

// Held around work of ours that calls OpenSSL and may run while the process exits. False when OpenSSL has
// shut down (or is shutting down): the work must then be left undone, and what it would free left allocated.
// A thread already inside passes again, whatever the state.
class Use {
 public:
  Use() noexcept;
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

// Whether OpenSSL was initialised, and the gate's handler registered with it, as the library loaded (by a
// namespace-scope initialiser of openssl_lifetime.cpp). Called before curl initialises OpenSSL, which also keeps
// that file linked into every program that builds clients.
bool initialised() noexcept;

}  // namespace norvane::runtime::openssl
