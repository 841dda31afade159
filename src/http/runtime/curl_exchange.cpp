// One exchange: a request configured on a curl handle, its response head and body as they arrive, redirects,
// and the body handed to a waiting reader or a sink.
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <openssl/x509_vfy.h>

#include "http/runtime/curl_exchange.hpp"

namespace norvane::runtime::detail {

// -- one exchange

Exchange::~Exchange() {
  if (multi->inherited()) {
    // The parent's exchange, in a forked child: its easy handle and connection stay as they are, its stall
    // timer is on the parent's reactor, and its waiters' handlers belong to the parent's runtime.
    (void)stall_timer.release();
    head_waiter.abandon();
    chunk_waiter.abandon();
    all_waiter.abandon();
    return;
  }
  if (!handle.easy) return;
  // Only a clean POST leaves nothing behind that the next request would not set again.
  handle.primed = handle.primed && reusable && ended && !failure && request.method == "POST";
  // Hand the easy handle back in a step of the multi: its pool is only touched there.
  multi->run([m = multi, h = std::move(handle)]() mutable { m->give_back_easy(std::move(h)); });
}

CURLcode Multi::prime(CURL* easy) const {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, with the credential rules
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The trust store variables replace the system store, for servers and https proxies alike. Their store is
  // made as the client is built (read_trust_environment) and handed to every SSL context curl makes; null turns
  // off the CA file and directory curl was built with, so that it opens none of its own.
  if (trust.store) {
    constexpr char* kNone = nullptr;
    set(CURLOPT_CAINFO, kNone);
    set(CURLOPT_CAPATH, kNone);
    set(CURLOPT_PROXY_CAINFO, kNone);
    set(CURLOPT_PROXY_CAPATH, kNone);
    set(CURLOPT_SSL_CTX_FUNCTION, without_throwing<&use_trust_store, CURLE_SSL_CACERT_BADFILE>());
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(x509_store(*trust.store)));
  }
  // Bodies are decoded here, not by curl (content_decoding.hpp), and reach their readers decoded, so the size
  // limits count decoded bytes. The codings are offered, and the User-Agent sent, as header lines of the
  // request's list (Exchange::set_header_list), which costs curl less than building them itself for every
  // request.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HEADERFUNCTION, without_throwing<&Exchange::header_callback, 0>());
  set(CURLOPT_WRITEFUNCTION, without_throwing<&Exchange::write_callback, 0>());
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(limits::kIdleConnectionAge.count()));
  // Always set, as is the proxy (Exchange::configure): left unset, curl would read the proxy variables again
  // for every transfer.
  set(CURLOPT_NOPROXY, proxies.no_proxy ? proxies.no_proxy->c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, without_throwing<&Exchange::open_socket, CURL_SOCKET_BAD>());
  set(CURLOPT_PREREQFUNCTION, without_throwing<&Exchange::before_sending, CURL_PREREQFUNC_ABORT>());
  set(CURLOPT_CLOSESOCKETFUNCTION, without_throwing<&Multi::close_socket, 1>());
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(const_cast<Multi*>(this)));
  return rc;
}

namespace {
// The proxy setting that sends directly.
constexpr const char* kNoProxy = "";
}  // namespace

std::optional<HttpError> Exchange::configure() {
  if (!handle.easy) {
    handle = multi->take_easy();
    easy = handle.easy;
    if (!easy) return HttpError{"could not create a curl handle"};
  } else {
    handle.primed = false;  // the next hop of a redirect starts from a clean handle
  }
  CURLcode rc = take_primed_handle();
  if (rc == CURLE_OK) {
    set_header_list();
    rc = set_request_options();
  }
  if (rc != CURLE_OK) {
    handle.primed = false;
    handle.url.clear();
    handle.proxy.reset();
    return HttpError{curl_easy_strerror(rc)};
  }
  return std::nullopt;
}

CURLcode Exchange::take_primed_handle() {
  if (handle.primed && request.method == "POST") return CURLE_OK;
  curl_easy_reset(easy);
  curl_slist_free_all(handle.header_list);
  handle.header_list = nullptr;
  handle.header_lines.clear();
  handle.url.clear();
  handle.proxy.reset();
  CURLcode rc = multi->prime(easy);
  handle.primed = rc == CURLE_OK;
  return rc;
}

CURLcode Exchange::set_request_options() {
  const bool post = request.method == "POST";
  CURLcode rc = CURLE_OK;
  auto now = Clock::now();
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  long timeout_ms = static_cast<long>(std::clamp<long long>(left, 1, std::numeric_limits<long>::max()));

  const bool https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
  const auto& scheme_proxy = https ? multi->proxies.https : multi->proxies.http;
  const auto& proxy = scheme_proxy ? scheme_proxy : multi->proxies.all;
  const char* proxy_value = proxy ? proxy->c_str() : kNoProxy;
  proxy_origin = !proxy                  ? nullptr
                 : scheme_proxy && https ? &multi->proxies.https_origin
                 : scheme_proxy          ? &multi->proxies.http_origin
                                         : &multi->proxies.all_origin;

  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  if (handle.url != request.url) {
    set(CURLOPT_URL, request.url.c_str());  // curl keeps a copy, the text it quotes
    // The same URL parsed as curl would parse it; curl reads it without changing it. Should it not parse,
    // curl parses the text itself and reports why.
    if (!handle.parsed_url) handle.parsed_url = curl_url();
    const bool parsed = handle.parsed_url && curl_url_set(handle.parsed_url, CURLUPART_URL, request.url.c_str(),
                                                          CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    set(CURLOPT_CURLU, parsed ? handle.parsed_url : nullptr);
    handle.url = request.url;
  }
  if (handle.proxy != std::string_view(proxy_value)) {
    set(CURLOPT_PROXY, proxy_value);  // curl keeps a copy
    handle.proxy = proxy_value;
  }
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (!post) set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (post || !request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  return rc;
}

void Exchange::set_header_list() {
  // After the request's own headers: the client's User-Agent and the codings it decodes, unless the request
  // has its own, then no Expect (curl otherwise waits up to a second for a 100-continue before sending larger
  // bodies). The lines are never destroyed: calls on daemon threads and on the workers still read them while
  // the process runs its exit handlers.
  static const std::string& user_agent_line = *new std::string("User-Agent: " + std::string(kUserAgent));
  static const std::string& accept_encoding_line = *new std::string("Accept-Encoding: " + std::string(kDecodedCodings));
  bool own_agent = false, own_codings = false;
  for (const auto& h : request.headers) {
    own_agent = own_agent || iequals(h.name, "user-agent");
    own_codings = own_codings || iequals(h.name, "accept-encoding");
  }
  std::string_view extra[3];
  std::size_t extras = 0;
  if (!own_agent) extra[extras++] = user_agent_line;
  if (!own_codings) extra[extras++] = accept_encoding_line;
  extra[extras++] = "Expect:";

  // curl sends "Name;" as an empty header; "Name:" would remove it. The lines are compared with the handle's
  // last in place, without building them.
  std::string_view last = handle.header_lines;
  bool same = handle.header_list != nullptr;
  auto take = [&](std::string_view piece) {
    if (same && last.starts_with(piece))
      last.remove_prefix(piece.size());
    else
      same = false;
  };
  for (const auto& h : request.headers) {
    if (!same) break;
    take(h.name);
    take(h.value.empty() ? std::string_view(";") : std::string_view(": "));
    take(h.value);
    take("\n");
  }
  for (std::size_t i = 0; i < extras; ++i) {
    take(extra[i]);
    take("\n");
  }
  if (same && last.empty()) return;

  curl_slist_free_all(handle.header_list);
  handle.header_list = nullptr;
  handle.header_lines.clear();
  std::string line;
  auto append = [&](std::string_view text) {
    line = text;
    if (curl_slist* grown = curl_slist_append(handle.header_list, line.c_str())) handle.header_list = grown;
    handle.header_lines.append(text).push_back('\n');
  };
  for (const auto& h : request.headers) {
    std::string text = h.name;
    if (h.value.empty()) {
      text += ';';
    } else {
      text += ": ";
      text += h.value;
    }
    append(text);
  }
  for (std::size_t i = 0; i < extras; ++i) append(extra[i]);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.header_list);
}

bool Exchange::abandoned() const noexcept {
  return request.abandoned && request.abandoned->load(std::memory_order_acquire);
}

curl_socket_t Exchange::open_socket(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (ex->abandoned()) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    ex->socket_errno = errno;  // curl says only that it could not connect: the failure names why (on_done)
    return fd;
  }
  // A descriptor number can come back after curl closed it without telling us (its resolver's socket
  // pair); whatever we still watch under this number is stale.
  ex->multi->forget(fd);
  close_in_children(fd);  // a forked child must not keep the parent's connection open
  return fd;
}

int Exchange::before_sending(void* clientp, char*, char*, int, int) {
  return static_cast<Exchange*>(clientp)->abandoned() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

void Exchange::start() {
  if (abandoned()) {
    fail(HttpError{"the request was abandoned"});
    return;
  }
  if (deadline <= Clock::now()) {
    fail(HttpError{"operation timed out after 0 milliseconds"});
    return;
  }
  if (auto error = configure()) {
    fail(std::move(*error));
    return;
  }
  // What curl's callbacks need is made here, where a failure can still be returned: the multi handle (a failed
  // sweep may have left none) and curl's timer, so that arming it inside the timer callback only allocates.
  if (!multi->handle && !multi->open_handle()) {
    fail(HttpError{"could not create a curl multi handle"});
    return;
  }
  try {
    multi->curl_timer();
  } catch (const std::exception& e) {
    fail(HttpError{std::string("could not make curl's timer: ") + e.what()});
    return;
  }
  socket_errno = 0;
  errbuf[0] = '\0';
  status = 0;
  headers.clear();
  head_done = false;
  decoder.reset();
  taken_of_offer = 0;
  redirect_to.reset();
  CURLMcode mc = curl_multi_add_handle(multi->handle, easy);
  if (mc != CURLM_OK) {
    fail(HttpError{curl_multi_strerror(mc)});
    return;
  }
  in_multi = true;
  multi->active[easy] = shared_from_this();
}

void Exchange::remove_from_multi() {
  if (!in_multi) return;
  in_multi = false;
  curl_multi_remove_handle(multi->handle, easy);  // closes the connection of an unfinished transfer
  decoder.reset();  // its window goes back now, not when the body is dropped
  // curl has dropped the sockets only this transfer used; one it still watches carries other transfers.
  if (home) multi->share_watches_of(easy);
  multi->active.erase(easy);  // may drop the last reference but one: callers hold their own
}

void Exchange::go_shared() {
  if (!home) return;
  home = nullptr;
  if (in_multi) multi->share_watches_of(easy);
}

void Exchange::fail(HttpError error) {
  remove_from_multi();
  if (!failure && !ended) failure = std::move(error);
  notify();
}

void Exchange::on_done(CURLcode result) {
  auto self = shared_from_this();
  // The body's last byte is in: every coding must have reached its end (curl has nothing held, the transfer
  // being done, and the decoder nothing pending).
  if (result == CURLE_OK && head_done && !redirect_to && !failure && decoder) {
    if (auto end = decoder->finish(); end.failed) failure = decode_failure(end);
  }
  remove_from_multi();
  if (redirect_to) {
    follow_redirect();
    return;
  }
  if (!failure && result == CURLE_OK && head_done) {
    ended = true;
  } else if (!failure) {
    failure = HttpError{result == CURLE_OK ? std::string("the response ended before its head") : failure_text(result)};
    if (result == CURLE_COULDNT_CONNECT && socket_errno != 0)
      failure->message += " (could not open a socket: " + std::generic_category().message(socket_errno) + ")";
  }
  notify();
}

std::string Exchange::failure_text(CURLcode code) const {
  std::string text = error_text(code);
  long connect_code = 0, proxy_verify = 0, verify = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_verify);
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  bool at_proxy = false;
  if (proxy_origin) {
    // curl names the host and port it failed to connect to: with a proxy in the way, the proxy's (its host
    // without an IPv6 address's brackets). A proxy left out by no_proxy is not the one named.
    std::string_view endpoint = proxy_origin->endpoint;
    const auto colon = endpoint.rfind(':');
    std::string_view host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string refused =
        "Failed to connect to " + std::string(host) + " port " + std::string(endpoint.substr(colon + 1)) + " ";
    at_proxy = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY || connect_code != 0 ||
               proxy_verify != 0 || (code == CURLE_COULDNT_CONNECT && text.starts_with(refused));
  }
  // A plain-http request is sent to the proxy itself, on a connection to it: a connection that failed there
  // (refused, reset, closed with nothing said) failed at the proxy, before the head or after it.
  if (!at_proxy && sent_to_proxy()) {
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SSL_CONNECT_ERROR:
        at_proxy = true;
        break;
      default:
        break;
    }
  }
  if (at_proxy) text += at_proxy_text(connect_code);
  // Failures the trust store decides: no trusted issuer, or a self-signed certificate; not a name mismatch or an
  // expired certificate.
  const auto untrusted = [](long result) {
    switch (result) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_UNTRUSTED:
        return true;
      default:
        return false;
    }
  };
  const bool unverified = code == CURLE_PEER_FAILED_VERIFICATION && (untrusted(verify) || untrusted(proxy_verify));
  if (unverified) {
    const TrustSettings& trust = multi->trust;
    if (!trust.ca_file && !trust.ca_dir) {
      text += "; certificates are verified against the system's CA store: to trust another CA, name its PEM file "
              "in `SSL_CERT_FILE` or its directory in `SSL_CERT_DIR`";
    } else {
      text += "; certificates are verified against ";
      if (trust.ca_file) text += "`SSL_CERT_FILE` (`" + *trust.ca_file + "`)";
      if (trust.ca_file && trust.ca_dir) text += " and ";
      if (trust.ca_dir) text += "`SSL_CERT_DIR` (`" + *trust.ca_dir + "`)";
      text += " only, not the system's CA store";
    }
  }
  return text;
}

std::string Exchange::at_proxy_text(long status) const {
  std::string text = " (at the proxy " + proxy_origin->endpoint + " named by `" + proxy_origin->variable + "`";
  if (status == 407) text += ", which wants a user name and password it accepts in that URL";
  return text + ")";
}

bool Exchange::sent_to_proxy() const {
  const bool https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
  if (!proxy_origin || !proxy_origin->forwards || https) return false;
  // curl 7.88 does not tell whether no_proxy left the proxy out; the address it connected to does, unless the
  // proxy and the server share a port and the proxy's host is a name.
  long port = 0;
  char* ip = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  std::string_view endpoint = proxy_origin->endpoint;
  const auto colon = endpoint.rfind(':');
  std::string_view proxy_host = endpoint.substr(0, colon);
  if (proxy_host.size() >= 2 && proxy_host.front() == '[') proxy_host = proxy_host.substr(1, proxy_host.size() - 2);
  if (port <= 0 || endpoint.substr(colon + 1) != std::to_string(port)) return false;
  std::string server_host, server_port;
  if (handle.parsed_url) {
    char* part = nullptr;
    if (curl_url_get(handle.parsed_url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part)
      server_port = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(handle.parsed_url, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) server_host = part;
    curl_free(part);
  }
  if (server_port != std::to_string(port)) return true;
  return ip && proxy_host == ip && server_host != ip;
}

void Exchange::follow_redirect() {
  std::string target = std::move(*redirect_to);
  redirect_to.reset();
  if (++redirects > kMaxRedirects) {
    failure = HttpError{"too many redirects (more than " + std::to_string(kMaxRedirects) + ")"};
  } else if (auto refused = apply_redirect(request, status, target)) {
    failure = std::move(*refused);
  } else {
    start();
    return;
  }
  notify();
}

void Exchange::unpause() {
  if (!paused || !in_multi) return;
  paused = false;
  // May deliver the held bytes right away, through write_callback; a failure there (a corrupt coding, a
  // limit) ends the transfer here, since curl does not.
  if (curl_easy_pause(easy, CURLPAUSE_CONT) != CURLE_OK) fail(HttpError{"the transfer could not be resumed"});
}

bool Exchange::wants_pause() const noexcept {
  return !whole && !ended && !failure && !queued.empty() &&
         (pushing || queued.size() >= limits::kRawBodyPauseAboveBytes);
}

void Exchange::notify() {
  if (head_waiter && (head_done || failure || ended)) {
    if (head_done) {
      head_waiter.complete({}, HttpResponse{status, std::move(headers), HttpBody(shared_from_this())});
      headers.clear();
    }
    else
      head_waiter.complete({}, norvane::fail(failure ? *failure : HttpError{"the response ended before its head"}));
  }
  if (!head_done) return;
  if (pushing) {
    feed_sink();
    return;
  }
  if (chunk_waiter) {
    BodyRead read;
    if (!queued.empty()) {
      read.kind = BodyRead::Kind::Bytes;
      read.bytes = std::move(queued);
      queued.clear();
    } else if (failure) {
      read.kind = BodyRead::Kind::Failed;
      read.error = *failure;
    } else if (ended) {
      read.kind = BodyRead::Kind::End;
    } else {
      return;
    }
    chunk_read_id = 0;
    if (stall_timer) stall_timer->cancel();
    chunk_waiter.complete({}, std::move(read));
    unpause();
  }
  if (all_waiter && (failure || ended)) all_waiter.complete({}, WholeBody{std::exchange(queued, {}), failure});
}

// Offers what is queued to the sink, then the end or the failure once nothing is left.
void Exchange::feed_sink() {
  auto target = sink.lock();
  if (!target || sink_told_end) return;
  if (!queued.empty()) {
    switch (target->on_bytes(queued)) {
      case BodySink::Flow::Complete:
        sink_complete = true;
        [[fallthrough]];
      case BodySink::Flow::Taken:
        queued.clear();
        // The queue may have paused the transfer before the sink came: the sink takes over from here.
        unpause();
        break;
      case BodySink::Flow::Held:
        return;  // offered again on resume
      case BodySink::Flow::Stop:
        queued.clear();
        sink_told_end = true;
        fail(HttpError{"the reader stopped reading"});
        return;
    }
  }
  if (sink_told_end) return;  // told while the transfer resumed
  if (failure) {
    sink_told_end = true;
    target->on_failure(*failure);
  } else if (ended) {
    sink_told_end = true;
    target->on_end();
  } else {
    end_sink_at_codings_end();
  }
}

void Exchange::end_sink_at_codings_end() {
  // Paused, curl still holds bytes the decoder has not seen.
  if (!sink_complete || sink_told_end || paused || failure || !decoder || !decoder->at_end()) return;
  if (auto target = sink.lock()) {
    sink_told_end = true;
    target->on_end();
  }
}

std::size_t Exchange::header_callback(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new head begins: 1xx, redirect or final
    ex->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // informational: the final head is still to come
    ex->status = static_cast<std::uint16_t>(code);
    if (code == 407 && ex->sent_to_proxy()) {
      // The proxy's own refusal, not the server's reply: a connection error naming the proxy, as over CONNECT.
      ex->failure = HttpError{"the request was refused with HTTP 407" + ex->at_proxy_text(code)};
      return 0;  // ends the transfer; on_done reports the failure
    }
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      if (auto* location = ex->headers.first("location"); location && !location->empty()) {
        ex->redirect_to = resolve_reference(ex->request.url, *location);
        return 0;  // ends this transfer; on_done starts the next one
      }
    }
    ex->head_done = true;
    // Every Content-Encoding and Transfer-Encoding line, in order: each names codings applied on top of the ones
    // before, and the transfer codings on top of the content codings.
    std::vector<std::string_view> content, transfer;
    ex->content_codings.clear();
    ex->transfer_codings.clear();
    for (const auto& [name, value] : ex->headers.fields()) {
      const bool is_content = name == "content-encoding";
      if (!is_content && name != "transfer-encoding") continue;
      (is_content ? content : transfer).push_back(value);
      std::string& named = is_content ? ex->content_codings : ex->transfer_codings;
      named += named.empty() ? "" : ", ";
      named += value;
    }
    ex->decoder.emplace(content, transfer);
    ex->coded = ex->decoder->has_codings();
    ex->notify();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->headers.fields().empty()) {
    return len;  // obsolete line folding: ignored
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->headers.add(lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

std::size_t Exchange::write_callback(char* data, std::size_t size, std::size_t n, void* userp) {
  try {
    return static_cast<Exchange*>(userp)->take_body(data, size * n);
  } catch (const std::exception&) {
    return 0;  // out of memory: nothing may leave through curl, which ends the transfer with a write error
  }
}

std::size_t Exchange::take_body(char* data, std::size_t len) {
  if (!head_done || !decoder) return len;  // body of an interim or redirect response
  // Offered again after a pause: what the decoder took of it then is skipped.
  std::string_view input(data, len);
  input.remove_prefix(std::min(std::exchange(taken_of_offer, 0), len));
  // One bounded step at a time, so that a reader that stops stops the decoding: the transfer pauses with at most
  // a step's output queued past what the reader takes, and curl keeps only these encoded bytes.
  for (;;) {
    if (input.empty() && !decoder->pending()) {
      if (sink_complete) end_sink_at_codings_end();
      return len;
    }
    if (wants_pause()) {
      reusable = false;
      paused = true;
      taken_of_offer = len - input.size();
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again after unpause
    }
    auto step = decoder->step(input);
    if (!deliver(step.output)) return 0;  // curl ends the transfer with a write error
    if (step.failed) {
      failure = decode_failure(step);
      return 0;
    }
  }
}

namespace {
// A coding as the upstream named it, quoted in an error: redacted whole first, so that a secret cut short by
// the limit cannot slip past redaction, then short and printable.
std::string coding_quote(std::string_view named) {
  const std::string redacted = secrets::redacted(named);
  std::string quote;
  for (char c : std::string_view(redacted).substr(0, limits::kMaxQuotedCodingBytes))
    quote += c >= 0x20 && c < 0x7F ? c : '?';
  return quote;
}
}  // namespace

HttpError Exchange::decode_failure(const ContentDecoder::Step& step) const {
  const bool transfer = step.in_transfer_coding;
  return HttpError{std::string("the body's ") + (transfer ? "transfer-encoding `" : "content-encoding `") +
                       coding_quote(transfer ? transfer_codings : content_codings) + "` failed to decode: " +
                       step.error,
                   true, step.cut};
}

bool Exchange::deliver(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (pushing && queued.empty()) {
    auto target = sink.lock();
    if (!target) return true;  // the reader is gone; dropping its body ends the transfer
    switch (target->on_bytes(bytes)) {
      case BodySink::Flow::Taken:
        return true;
      case BodySink::Flow::Complete:
        sink_complete = true;
        return true;
      case BodySink::Flow::Held:
        break;  // queued, and offered again on resume
      case BodySink::Flow::Stop:
        sink_told_end = true;
        return false;  // the connection is closed
    }
  }
  // Held to the read's limit.
  const std::size_t limit = whole ? max_whole : HttpBody::kUnlimited;
  if (limit != HttpBody::kUnlimited && queued.size() + bytes.size() > limit) {
    failure = body_over_limit(limit);
    queued = std::string();  // a body too large to read is no body to quote either
    return false;
  }
  if (limit != HttpBody::kUnlimited) reserve_within(queued, bytes.size(), limit);
  queued.append(bytes);
  if (chunk_waiter) notify();
  return true;
}

}  // namespace norvane::runtime::detail
