// One outgoing HTTP transfer through libcurl, with TLS from OpenSSL (the Linux build).
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <mutex>

#include "base/error.hpp"
#include "base/text.hpp"
#include "link/http_client.hpp"

namespace hollimar::http_client {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw error::Error("the HTTP library could not be initialised");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What the callbacks of one transfer share with it.
struct Transfer {
  const std::optional<async::StopToken>* stop = nullptr;
  std::size_t body_limit = 0;
  const Sink* sink = nullptr;  // streamed download: the body goes here
  const Progress* progress = nullptr;
  bool body_skipped = false;  // streamed download: a final answer that is no success
  std::string body;
  bool too_long = false;
  bool sink_refused = false;
  std::vector<Header> headers;
  bool head_complete = false;  // the final answer's blank line arrived
  unsigned last_status = 0;
};

bool is_informational(unsigned status) { return status >= 100 && status < 200; }
bool is_success(unsigned status) { return status >= 200 && status < 300; }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer head (after a 100 Continue or a followed redirect): start afresh.
    t.headers.clear();
    t.head_complete = false;
    const auto space = line.find(' ');
    t.last_status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned status = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        status = status * 10 + static_cast<unsigned>(c - '0');
      }
      t.last_status = status;
    }
  } else if (line.empty()) {
    if (!is_informational(t.last_status)) t.head_complete = true;
    // A streamed download's receiver learns that a success body follows, even an empty one.
    if (t.head_complete && t.sink != nullptr && is_success(t.last_status) &&
        !(*t.sink)(std::string_view())) {
      t.sink_refused = true;
      return 0;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(text::trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.sink != nullptr) {
    // The body of a followed redirect never comes here; that of a final failure is not read.
    if (!is_success(t.last_status)) {
      t.body_skipped = true;
      return 0;
    }
    if (!(*t.sink)(std::string_view(data, n))) {
      t.sink_refused = true;
      return 0;
    }
    return n;
  }
  if (t.body.size() + n > t.body_limit) {
    t.too_long = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, n);
  return n;
}

// libcurl calls this about once a second at least, so a stop ends a transfer within one.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  if (t.progress != nullptr && t.head_complete && is_success(t.last_status)) {
    (*t.progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
  }
  return stop_requested(*t.stop) ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto& pem = *static_cast<const std::string*>(user);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  bool added = false;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added = X509_STORE_add_cert(store, cert) == 1 || added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    throw error::Error(fmt::format("setting up the HTTP request: {}", curl_easy_strerror(code)));
  }
}

// The URL's host, after libcurl's own parse; throws for anything that is no http(s) URL.
std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw error::Error("out of memory");
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    error::fail("{} is not a valid address", text::quote(url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  std::string host_text = host != nullptr ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (scheme_text != "http" && scheme_text != "https") {
    error::fail("{} is not an http or https address", text::quote(url));
  }
  return host_text;
}

}  // namespace

// Runs one transfer to its end on the calling (blocking) thread.
Response perform(const Options& options, const std::optional<async::StopToken>& stop,
                 const Request& request, const Sink* sink, const Progress* progress) {
  global_init();
  if (stop_requested(stop)) throw error::Error("the request was stopped");
  const std::string host = url_host(request.url);

  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw error::Error("the HTTP library could not start a request");
  CURL* easy = handle.get();
  Transfer t;
  t.stop = &stop;
  t.body_limit = options.body_limit;
  t.sink = sink;
  t.progress = progress;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string user_agent(USER_AGENT);

  set(easy, CURLOPT_ERRORBUFFER, error_buffer);
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_URL, request.url.c_str());
  const char* protocols = options.https_only ? "https" : "http,https";
  set(easy, CURLOPT_PROTOCOLS_STR, protocols);
  // The path goes out as the caller checked it: no dot segments merged away.
  set(easy, CURLOPT_PATH_AS_IS, 1L);
  set(easy, CURLOPT_USERAGENT, user_agent.c_str());
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  if (options.low_speed_limit > 0 && options.low_speed_time.count() > 0) {
    set(easy, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
    set(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.extra_trust_pem.empty()) {
    set(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(easy, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&options.extra_trust_pem));
  }
  if (options.max_redirects > 0) {
    set(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set(easy, CURLOPT_MAXREDIRS, options.max_redirects);
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  } else {
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // A proxy's own answer to CONNECT is no answer of the address asked for.
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A proxy from the environment must not see requests meant for this PC.
  if (is_loopback_host(host)) set(easy, CURLOPT_PROXY, "");
  set(easy, CURLOPT_HEADERFUNCTION, &on_header);
  set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(easy, CURLOPT_WRITEFUNCTION, &on_body);
  set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(easy, CURLOPT_NOPROGRESS, 0L);
  set(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&t));

  const std::string& method = request.method;
  const bool bodyless = method == "GET" || method == "HEAD";
  const bool with_body = request.body.has_value() && !(bodyless && request.body->empty());
  if (method == "HEAD") {
    set(easy, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(easy, CURLOPT_HTTPGET, 1L);
  } else {
    set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // No "Expect: 100-continue" round trip and no form content type unless one is named.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw error::Error("out of memory");
    (void)headers.release();
    headers.reset(grown);
  };
  bool named_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      error::fail("the header {} cannot be sent", text::quote(name));
    }
    if (text::to_lower_ascii(name) == "content-type") named_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  add_header("Expect:");
  if (!named_content_type) add_header("Content-Type:");
  set(easy, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

  Response response;
  response.status = static_cast<unsigned>(status);
  response.headers = std::move(t.headers);
  char* final_url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK &&
      final_url != nullptr) {
    response.url = final_url;
  } else {
    response.url = request.url;
  }
  if (code == CURLE_OK || (t.body_skipped && !t.sink_refused)) {
    response.body = std::move(t.body);
    return response;
  }
  if (stop_requested(stop)) throw error::Error("the request was stopped");
  const std::string description =
      error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  // Once the head is in, a streamed body's failure still fails the download; a collected
  // body's failure leaves an answer without a body.
  if (t.head_complete && sink == nullptr && status > 0) {
    response.body_error =
        t.too_long ? fmt::format("the answer is longer than {} bytes", options.body_limit)
                   : description;
    return response;
  }
  if (t.sink_refused) throw BodyFailed("the download was refused by its receiver");
  if (t.head_complete && sink != nullptr && is_success(t.last_status)) {
    throw BodyFailed(description);
  }
  throw error::Error(description);
}

}  // namespace hollimar::http_client
