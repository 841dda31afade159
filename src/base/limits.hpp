#pragma once
// Every fixed limit, timeout and default of the library, in one place. ARCHITECTURE.md's limits table states
// each of them, and a test holds the two together: a constant added here needs its row there.
#include <chrono>
#include <cstddef>
#include <string>

namespace norvane::limits {

// Sizes. What one upstream reply may make the client hold is generous enough for replies carrying base64
// images; roster, credentials and key files are a few kilobytes, so one far larger is the wrong file.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{128} << 20;           // a whole reply's body, decoded
inline constexpr std::size_t kMaxEventBytes = std::size_t{32} << 20;            // one server-sent event, or one line
inline constexpr std::size_t kStreamHoldAboveBytes = std::size_t{1} << 20;      // decoded stream items queued
inline constexpr std::size_t kRawBodyPauseAboveBytes = std::size_t{1} << 20;    // body bytes its reader has not taken
inline constexpr std::size_t kMaxLocalFileBytes = std::size_t{1} << 20;         // a roster, credentials or key file
inline constexpr std::size_t kMaxTokenReplyBytes = std::size_t{1} << 20;        // one token endpoint's reply
// A CA file (SSL_CERT_FILE, or one certificate file of SSL_CERT_DIR): the public bundles of every root CA are
// about 200 KiB and a company's own adds a few kilobytes, so 32 MiB holds any real one a hundred times over.
// Each is read whole and parsed when a client is built.
inline constexpr std::size_t kMaxTrustFileBytes = std::size_t{32} << 20;
// Entries of trust files and stores that no client holds any more, kept by the trust cache until a new entry
// sweeps them out; a sweep also waits until there are as many again as were left in use by the last one.
inline constexpr std::size_t kTrustCacheSweepFloor = 64;
// Stores of trust files that no client holds any more, kept by the trust cache because they were built with last:
// a program that builds a client for each request finds its store again, unread. Counted by the bytes of the
// files they were made of too; parsed, a PEM file takes about five times its size (a public bundle, 1 MiB).
inline constexpr std::size_t kTrustStoresKept = 4;
inline constexpr std::size_t kTrustStoreBytesKept = std::size_t{4} << 20;
inline constexpr std::size_t kMaxTokenErrorDetailBytes = 200;  // a token server's own words quoted in an error
inline constexpr std::size_t kMaxQuotedCodingBytes = 64;        // an upstream's content-coding name quoted in an error
// Codings of one body, content and transfer codings together, undone one on top of another; each holds a window
// of its own.
inline constexpr std::size_t kMaxContentCodings = 5;
// The window a zstd frame of a body may ask for: the most an HTTP sender may use.
inline constexpr std::size_t kMaxZstdWindowBytes = std::size_t{8} << 20;
// The window a brotli stream of a body may ask for: as for zstd, so that stacked codings stay within a few tens of
// MiB (the format allows 16 MiB; common servers use 4 MiB or less).
inline constexpr std::size_t kMaxBrotliWindowBytes = std::size_t{8} << 20;
// The most one step of a body's decoder makes: what a paused transfer holds past its reader's queue.
inline constexpr std::size_t kDecoderStepBytes = std::size_t{64} << 10;
// A compressed stream whose protocol end (`[DONE]`) has been read is still read to its body's end, so that its
// coding's end is checked, for at most this much more decoded body; past it the stream ends unchecked.
inline constexpr std::size_t kMaxBytesAfterStreamEnd = std::size_t{64} << 10;
// Shorter secrets are left in place: no provider issues keys that short, such a value is a placeholder for a
// server that checks none ("x"), and replacing every one to three common characters would hide nothing.
inline constexpr std::size_t kMinRedactedSecretBytes = 4;
// A shorter form of a secret is replaced only where it stands as a whole token: no credential is that short,
// and a short password's letters are in ordinary words ("pass" in "password").
inline constexpr std::size_t kMinSecretBytesAnywhere = 8;
// Changes to the held secrets (a hold made or dropped) after which the table's automaton is rebuilt even when
// no text has met the secrets held since: what it has not built in is looked for apart, at a cost per text.
inline constexpr std::size_t kSecretChangesBeforeRebuild = 64;
// The lines of `x-request-id` and `request-id` a reply's request id is read with, joined in every order, for a
// held secret split over them: 120 orders at most. A reply with more shows its id as the redaction marker.
inline constexpr std::size_t kMaxRequestIdLines = 5;

// Forms held at a build from which, once they have fallen to half, the heap's free memory is handed back to the
// system: what many holds freed stays with the allocator otherwise.
inline constexpr std::size_t kSecretFormsWorthGivingBack = 16384;

// What is kept of a token command-line tool's output, each of stdout and stderr; the rest is read and dropped.
// A token and its expiry are a few hundred bytes.
inline constexpr std::size_t kMaxCliOutputBytes = std::size_t{1} << 20;

// Counts.
inline constexpr std::size_t kMaxCandidates = 8;  // models tried for one request
inline constexpr int kMaxRedirects = 10;          // redirects followed by one exchange
// Idle connections a client keeps for reuse; more are closed as they fall idle, the oldest first. Enough for a
// few hundred concurrent calls to reuse their connections instead of reconnecting after every burst.
inline constexpr long kMaxIdleConnections = 256;
inline constexpr int kMaxJsonDepth = 127;  // nesting of arrays and objects (the outermost is level 1)
// Threads serving the shared I/O runtime: one waits in the reactor while the other runs handlers. Blocking
// calls poll on their own threads, so more would add allocating threads without adding throughput.
inline constexpr std::size_t kRuntimeWorkers = 2;
// Caller contexts (the event loop a blocking call runs in, with an epoll set, an eventfd and a timerfd) that exist
// at once, lent to calls or kept for the next ones; a blocking call beyond them runs on the shared runtime. And
// those kept while no call needs them, so an idle thread pool holds at most three times as many descriptors.
inline constexpr std::size_t kMaxCallerContexts = 64;
inline constexpr std::size_t kIdleCallerContexts = 16;
inline constexpr std::size_t kForkTrackedSockets = 4096;  // connection sockets a forked child can close
inline constexpr std::size_t kMaxForkHooks = 16;          // participants in the registry of fork hooks

// Roster YAML. Aliases are budgeted against the document's own size, so a bomb of nested aliases fails while a
// roster reusing one anchor for every model does not: jumps through aliases, and events replayed by them.
inline constexpr std::size_t kMaxYamlDepth = 128;              // nesting of sequences and mappings
inline constexpr std::size_t kYamlAliasJumpsPerEvent = 100;    // alias jumps, per event of the document
inline constexpr std::size_t kYamlReplayedPerEvent = 10;       // events replayed through aliases, per event
inline constexpr std::size_t kYamlReplayedFloor = 100000;      // added to that, for small documents
// Member arrays of JSON objects each thread keeps for reuse instead of freeing; enough for the objects of one
// chunk or request being built while the previous one's are released.
inline constexpr std::size_t kCachedMemberBlocks = 64;

// Times.
inline constexpr std::chrono::seconds kDefaultTimeout{600};  // one attempt, and the failover deadline
// A connection idle this long is closed instead of reused, and a client with no transfer for this long closes
// every idle connection it holds.
inline constexpr std::chrono::seconds kIdleConnectionAge{60};
inline constexpr std::chrono::seconds kTokenTimeout{30};                 // one token request
inline constexpr std::chrono::milliseconds kMetadataProbeTimeout{1500};  // is a metadata server there?
// A read waiting behind a stream's chunk that is held for a running event loop has that loop's state looked at
// again this often, since a loop that stops tells no one: the chunk's read gives way once the loop has stopped.
inline constexpr std::chrono::milliseconds kHeldLoopRecheck{50};
// A trust file changed less than this before it was read may change again within the same tick of its file
// system's clock and keep its stamp (a tick is a second on some file systems, two on FAT): the next client built
// reads it again rather than trust the stamp.
inline constexpr std::chrono::seconds kTrustFileSettleTime{2};
inline constexpr std::chrono::seconds kCliTimeout{30};                   // one run of a token command-line tool
inline constexpr std::chrono::milliseconds kCliPollInterval{5};  // has the tool exited, once its pipes closed?
inline constexpr std::chrono::seconds kAssertionLifetime{3600};  // a signed token request's validity
inline constexpr std::chrono::seconds kMaxTokenLifetime{100ll * 365 * 24 * 3600};  // a token's announced life, capped

// A cloud token is refreshed ahead of its expiry by half its remaining life, at most kMaxTokenRefreshMargin,
// at least kMinTokenRefreshMargin, never more than all of it.
inline constexpr std::chrono::seconds kMaxTokenRefreshMargin{300};
inline constexpr std::chrono::seconds kMinTokenRefreshMargin{5};
// A deadline further ahead than this (a huge timeout) is set this far ahead instead, which never fires in
// practice and keeps clock arithmetic from overflowing.
inline constexpr std::chrono::hours kMaxDeadlineAhead{24 * 365 * 30};
// As kMaxBytesAfterStreamEnd, in time: a coded stream whose codings have not all reached their end at `[DONE]` (or
// `message_stop`) waits at most this long for the rest. The rest is a few bytes a server writes with the end, so
// the wait is short: the reader has everything it wants already.
inline constexpr std::chrono::milliseconds kMaxWaitAfterStreamEnd{250};

// A size limit as texts state it, so that a text follows its constant: "1 MiB" for whole mebibytes, else bytes.
inline std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace norvane::limits
