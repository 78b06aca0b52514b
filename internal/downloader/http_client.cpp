/*
 * Performs one HTTP GET per Get call through libcurl, running a single easy handle inside a multi
 * handle borrowed from a shared pool, so open connections carry over to later calls. Get checks
 * the URL scheme and the caller's headers, sets up the easy handle, then loops perform and poll
 * until curl reports the transfer done, the context ends, or the multi interface fails. Header
 * lines go through onHeaderLine into a per-request Transfer. The first body piece, or the end of
 * an exchange with no body, completes the head and calls onHead, and each piece then goes to
 * onBody. Ending the context wakes the poll and makes onTransferInfo abort the transfer, and one
 * error is then picked in a fixed order.
 */
#include "internal/downloader/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "internal/base/text.h"

namespace downloader {

namespace {

// An eleventh redirect makes curl fail the transfer with its own "maximum (10) redirects followed"
// message.
constexpr long kMaxRedirects = 10;
// Passed as CURLOPT_BUFFERSIZE; the tests expect no body piece larger than this.
constexpr long kBufferSize = 256 * 1024;
// A multi handle returned when this many are already idle is cleaned up, closing its cached
// connections.
constexpr size_t kMaxIdleHandles = 32;
// The longest single wait in curl_multi_poll. Get cuts it to the context's remaining time so a
// deadline is seen soon after it passes.
constexpr auto kPollSlice = std::chrono::milliseconds(1000);

// curl_global_init has to run before other libcurl use; call_once runs it exactly once even when
// clients are built on several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An unset variable and an empty one both give an empty string, which callers treat as not set.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// curl's messages start with a capital ("Failed to connect ..."); error
// texts here are lower case after the first phrase. Acronyms stay.
std::string lowerFirst(std::string s) {
  // Only a capital followed by a lowercase letter is lowered, so "Failed to connect" becomes
  // "failed to connect" while "SSL ..." stays. Trailing line breaks and spaces are dropped.
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string getPhrase(const std::string& url) { return "get " + base::quote(url); }

base::Error transportError(const std::string& url, std::string reason) {
  return base::newError(getPhrase(url) + ": " + lowerFirst(std::move(reason)));
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The explicit length 3 keeps the NUL in the set; a view built from the literal alone would stop
// at it.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Loopback hosts never go through a proxy, whatever the environment says.
std::string buildNoProxy() {
  // no_proxy is used when it is set and non-empty, otherwise NO_PROXY.
  std::string env = envValue("no_proxy");
  if (env.empty()) env = envValue("NO_PROXY");
  // A lone "*" is passed on as it is, so it still turns off every proxy instead of becoming one
  // entry among the loopback hosts.
  if (base::trimSpace(env) == "*") return "*";
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!base::trimSpace(env).empty()) list = env + "," + list;
  return list;
}

// Checks the scheme before anything is sent: only http and https.
base::Error checkURL(const std::string& url) {
  // The URL is parsed with curl's own URL API, so the scheme checked is the one curl reads. A
  // parse failure is reported with curl's message.
  CURLU* u = curl_url();
  if (!u) return transportError(url, "out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  base::Error err;
  if (rc != CURLUE_OK) {
    err = transportError(url, curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string s = base::toLower(scheme);
      if (s != "http" && s != "https") err = transportError(url, "unsupported protocol scheme " + base::quote(s));
      curl_free(scheme);
    } else {
      err = transportError(url, "missing protocol scheme");
    }
  }
  curl_url_cleanup(u);
  return err;
}

// One request's state, reached from curl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Handlers* handlers = nullptr;
  CURL* easy = nullptr;
  ResponseHead head;
  bool headDone = false;
  base::Error handlerErr;

  // headDone stops a second call. Status and effective URL are read from curl at this point, so
  // they belong to the last response after redirects.
  base::Error finishHead() {
    headDone = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    char* eff = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) head.url = eff;
    if (handlers->onHead) return handlers->onHead(head);
    return {};
  }
};

// Called for every header line of every response, including redirects and interim answers, with
// the line ending still attached.
size_t onHeaderLine(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::startsWith(line, "HTTP/")) {
    // A new answer (a redirect, an interim 100, the final one): only the
    // last one's headers count.
    t->head.headers.clear();
    return len;
  }
  if (line.empty()) return len;
  // A line starting with a space or tab continues the previous header, and its trimmed text is
  // joined on with one space. With no previous header, it is parsed as an ordinary line.
  if ((line[0] == ' ' || line[0] == '\t') && !t->head.headers.empty()) {
    t->head.headers.back().value += " " + base::trimSpace(line);
    return len;
  }
  // Lines without a colon are dropped. Example: "Content-Range:  bytes 10-99/100 " stores the name
  // "Content-Range" and the value "bytes 10-99/100".
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->head.headers.push_back(
      Header{std::string(base::trimSpace(line.substr(0, colon))), base::trimSpace(line.substr(colon + 1))});
  return len;
}

// CURL_WRITEFUNC_ERROR makes curl stop with CURLE_WRITE_ERROR, and Get then returns handlerErr in
// place of curl's text. Exceptions are turned into errors here instead of crossing curl's C code.
size_t onBodyPiece(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  try {
    if (!t->headDone) {
      t->handlerErr = t->finishHead();
      if (t->handlerErr) return CURL_WRITEFUNC_ERROR;
    }
    // Empty pieces are not passed to onBody.
    if (t->handlers->onBody && len > 0) {
      t->handlerErr = t->handlers->onBody(std::string_view(buf, len));
      if (t->handlerErr) return CURL_WRITEFUNC_ERROR;
    }
  } catch (const std::exception& e) {
    t->handlerErr = base::newError(e.what());
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK once the context has ended;
// Get maps that to the context's error.
int onTransferInfo(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

// The first match wins, so a repeated header yields its first value.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

int64_t ResponseHead::contentLength() const {
  auto v = header("Content-Length");
  // More than 18 digits is refused so that n*10 cannot overflow int64_t, whose maximum has 19
  // digits. Signs, spaces and an empty value also give -1. Example: "2999990" gives 2999990 and
  // "12a" gives -1.
  if (!v || v->empty() || v->size() > 18) return -1;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Idle multi handles. Each keeps its own connection cache, so taking one
// back for the next request reuses its open connections.
struct HTTPClient::Pool {
  // Guards idle only; curl_multi_init and curl_multi_cleanup run outside the lock.
  std::mutex mu;
  std::vector<CURLM*> idle;

  // Hands out the handle returned most recently, or a new one when none is idle. curl_multi_init
  // can return null, which Get reports as out of memory.
  CURLM* take() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
  // Handles held by a running Get are not in idle, so only the idle ones are freed here.
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
};

// The option's CA file wins over SSL_CERT_FILE. The environment is read only here, so a change to
// it takes a new client, which is how the tests do it.
HTTPClient::HTTPClient(ClientOptions opts)
    : opts_(opts),
      caFile_(opts.caFile.empty() ? envValue("SSL_CERT_FILE") : opts.caFile),
      caPath_(envValue("SSL_CERT_DIR")),
      noProxy_(buildNoProxy()),
      pool_(std::make_unique<Pool>()) {
  globalInit();
}

HTTPClient::~HTTPClient() = default;

base::Result<ResponseHead> HTTPClient::Get(const base::Context& ctx, const Request& req, const Handlers& h) const {
  const std::string& url = req.url;
  if (base::Error err = checkURL(url)) return base::fail(err);
  // An already-ended context fails before any handle or connection is made.
  if (ctx.done()) return base::fail(base::wrap(ctx.err(), getPhrase(url)));

  curl_slist* headers = nullptr;
  for (const auto& hd : req.headers) {
    // A name with a colon, CR, LF or NUL, or a value with CR, LF or NUL, is refused because it
    // would alter the request's header lines. Headers built so far are freed before returning.
    if (hd.name.empty() || hasLineBreakOrNul(hd.name) || hasLineBreakOrNul(hd.value) ||
        hd.name.find(':') != std::string::npos) {
      curl_slist_free_all(headers);
      return base::fail(transportError(url, "invalid header " + base::quote(hd.name)));
    }
    // curl drops a header given as "Name:" with nothing after it, so "Name;" is curl's form for
    // sending it with an empty value.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    headers = curl_slist_append(headers, line.c_str());
  }

  CURL* easy = curl_easy_init();
  if (!easy) {
    curl_slist_free_all(headers);
    return base::fail(transportError(url, "out of memory"));
  }
  Transfer t;
  t.ctx = &ctx;
  t.handlers = &h;
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Rounds down to whole milliseconds with a floor of 1, because curl treats 0 as no limit.
  // Example: 500 µs becomes 1 ms instead of 0.
  auto ms = [](base::Duration d) {
    return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Both the first request and each redirect are limited to http and https, so a redirect to ftp
  // or file fails inside curl without fetching anything.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(opts_.connectTimeout));
  // The request's own timeout overrides the client default; with neither, no overall limit is set.
  if (auto limit = req.timeout ? req.timeout : opts_.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(*limit));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
  // Keeps curl from using signals for its timeouts, since requests run on many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caPath_.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, caPath_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, caPath_.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy_.c_str());
  // CONNECT replies from a proxy are not passed to onHeaderLine.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // errbuf gets curl's detailed message, which is preferred over the generic code text when it is
  // non-empty.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Progress has to be on for onTransferInfo to be called at all.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  CURLM* multi = pool_->take();
  if (!multi) {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return base::fail(transportError(url, "out of memory"));
  }
  // On failure the borrowed multi handle goes back to the pool and the easy handle and header list
  // are freed.
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    pool_->give(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return base::fail(transportError(url, curl_multi_strerror(mc)));
  }
  // The end of the scope wakes the poll at once.
  uint64_t cbID = ctx.onCancel([multi] { curl_multi_wakeup(multi); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  base::Error multiErr;
  // Each round lets curl make progress, collects the DONE message for this easy handle, then waits
  // for socket activity, a wakeup or the end of the slice.
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multiErr = transportError(url, curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || ctx.done()) break;
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    // Example: 250 ms left gives a 250 ms wait, 0 or less is raised to 1 ms, and more than a
    // second is cut to 1000 ms.
    if (auto rem = ctx.remaining()) {
      slice = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*rem), std::chrono::milliseconds(1),
                         slice);
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
    if (mc != CURLM_OK) {
      multiErr = transportError(url, curl_multi_strerror(mc));
      break;
    }
  }
  // The callback is removed before the multi handle returns to the pool, so a later cancel cannot
  // wake a handle that another request is using.
  if (cbID) ctx.removeCallback(cbID);
  // The easy handle leaves the multi before it is pooled, while the connections stay in the
  // multi's cache.
  curl_multi_remove_handle(multi, easy);
  pool_->give(multi);

  base::Error err;
  // Order: a multi failure, then the end of the context, then a handler's error, then curl's
  // error. Example: a cancel mid-body yields CURLE_ABORTED_BY_CALLBACK with ctx done, which reads
  // `get "URL": context canceled`.
  if (multiErr) {
    err = multiErr;
  } else if (!finished || (result == CURLE_ABORTED_BY_CALLBACK && ctx.done())) {
    err = base::wrap(ctx.err(), getPhrase(url));
  } else if (result == CURLE_WRITE_ERROR && t.handlerErr) {
    err = t.handlerErr;
  } else if (result != CURLE_OK) {
    err = transportError(url, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
  } else if (!t.headDone) {
    try {
      err = t.finishHead();
    } catch (const std::exception& e) {
      err = base::newError(e.what());
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (err) return base::fail(err);
  return std::move(t.head);
}

}  // namespace downloader
