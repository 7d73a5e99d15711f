/*
 * Makes a throwaway self-signed certificate and runs a TLS endpoint in front of a plain TCP
 * target. Each accepted connection goes through a TLS handshake, gets its own connection to the
 * target, and then has its bytes copied both ways by two tasks until each direction ends. The
 * connections share one state object with the TLS context, the target address and the handshake
 * count, which has to outlive their tasks.
 */
#include "tests/support/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <stdexcept>

#include "tests/support/loopback_server.hpp"

namespace hollimar::testsupport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the caller
  // frees the BIO.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificate make_test_certificate(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, so a small clock difference does not make it not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string common = dns_names.empty() ? "test" : dns_names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs; the subject has to
  // be complete before it is copied.
  X509_set_issuer_name(cert, name);

  std::string alt;
  for (const auto& dns : dns_names) alt += (alt.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ip_addresses) alt += (alt.empty() ? "" : ",") + ("IP:" + ip);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as its own issuer and subject. The "hash" key identifier is computed
  // from the subject's public key, so the key must already be set.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       std::array<std::pair<int, std::string>, 3>{{{NID_basic_constraints, "critical,CA:TRUE"},
                                                   {NID_subject_alt_name, alt},
                                                   {NID_subject_key_identifier, "hash"}}}) {
    if (value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");

  TestCertificate out;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  out.cert_pem = bio_text(cert_bio);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(key_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

namespace {

struct Joining {
  ssl::context tls{ssl::context::tls_server};
  tcp::endpoint target;
  std::atomic<int> handshakes{0};
};

// Errors come back as the first tuple element instead of being thrown, so an ordinary end of
// stream just ends a loop or a connection.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Copies one direction. Each chunk is written completely before the next read, so a slow receiver
// holds back the sender.
template <typename From, typename To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) break;
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer, n), use_tuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  // Only sending is closed, on the TCP socket beneath either kind of stream: the receiver learns
  // that no more data comes, while the opposite direction can still finish.
  to.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> join_connection(Joining& st, tcp::socket socket) {
  // Taken before the socket is moved into the TLS stream.
  const auto executor = socket.get_executor();
  auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), st.tls);
  auto [handshake_error] = co_await stream->async_handshake(ssl::stream_base::server, use_tuple);
  if (handshake_error) co_return;
  // Counted before the target is contacted, so a handshake still counts when that connection then
  // fails.
  ++st.handshakes;
  auto plain = std::make_shared<tcp::socket>(executor);
  auto [connect_error] = co_await plain->async_connect(st.target, use_tuple);
  if (connect_error) co_return;
  // Each direction on its own task; both hold the two streams.
  asio::co_spawn(
      executor, [stream, plain]() -> asio::awaitable<void> { co_await pump(*plain, *stream); },
      asio::detached);
  // The other direction runs in this connection's own task. When it returns first, the spawned
  // task's shared pointers keep both streams open until that one ends too.
  co_await pump(*stream, *plain);
}

}  // namespace

// The server goes first: no task touches the rest after that.
struct TlsStandIn::State {
  Joining joining;
  // Members are destroyed in reverse order, so being declared last is what makes the server go
  // first.
  std::optional<LoopbackServer> server;
};

TlsStandIn::TlsStandIn(const TestCertificate& certificate, tcp::endpoint target)
    : state_(std::make_unique<State>()) {
  // Refers into the heap-allocated State, so the server's handler can keep the reference after the
  // constructor returns.
  Joining& joining = state_->joining;
  joining.target = target;
  joining.tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
  joining.tls.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
  // Started last, so that the first connection already finds the target, certificate and key in
  // place.
  state_->server.emplace(
      [&joining](tcp::socket socket) { return join_connection(joining, std::move(socket)); });
}

// Defaulted here because destroying the unique_ptr needs the complete State type.
TlsStandIn::~TlsStandIn() = default;

unsigned short TlsStandIn::port() const { return state_->server->port(); }

int TlsStandIn::handshakes() const { return state_->joining.handshakes.load(); }

}  // namespace hollimar::testsupport
