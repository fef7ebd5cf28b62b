/*
 * Builds a P-256 key and a short-lived certificate signed with that same key, then writes the
 * certificate as a PEM file for the client side to trust. The server side gets the key pair
 * through server_context(), without touching the file. The file exists as long as the object does,
 * so clients must load it before the object is destroyed.
 */
#pragma once
// A self-signed certificate made at test time, for TLS tests against the mock server: the
// certificate is its own CA, valid for the names given as subjectAltName entries
// ("IP:127.0.0.1", "DNS:localhost").
#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace matrix::testing {

class TestCertificate {
 public:
  explicit TestCertificate(const std::string& alt_names) {
    key_.reset(EVP_EC_gen("P-256"));
    if (!key_) throw std::runtime_error("key generation failed");
    cert_.reset(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    // Starts a minute in the past, so a small clock difference does not make it not yet valid; it
    // ends an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velto test"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate its own issuer.
    X509_set_issuer_name(cert_.get(), name);
    add_extension(NID_basic_constraints, "critical,CA:TRUE");
    add_extension(NID_subject_alt_name, alt_names.c_str());
    // Comes last because the signature covers the names, dates, key and extensions set above.
    if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");

    auto dir = std::filesystem::temp_directory_path();
    // The object's address keeps the files of two live objects in one process apart.
    pem_path_ = (dir / ("velto-test-cert-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem")).string();
    // Closed when the constructor ends, so the PEM text is flushed before pem_path() can be asked
    // for.
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(pem_path_.c_str(), "w"), &fclose);
    PEM_write_X509(f.get(), cert_.get());
  }
  ~TestCertificate() { std::filesystem::remove(pem_path_); }

  // The PEM file to trust (HttpConfig::extra_ca_file).
  const std::string& pem_path() const { return pem_path_; }

  // A server context presenting this certificate.
  std::unique_ptr<boost::asio::ssl::context> server_context() const {
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    // OpenSSL takes its own references to the certificate and key, so the context may outlive this
    // object.
    SSL_CTX_use_certificate(ctx->native_handle(), cert_.get());
    SSL_CTX_use_PrivateKey(ctx->native_handle(), key_.get());
    return ctx;
  }

 private:
  void add_extension(int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, in line with its being self-signed.
    X509V3_set_ctx(&ctx, cert_.get(), cert_.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // Adds a copy at the end of the list, so the extension made here is still ours to free.
    X509_add_ext(cert_.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }

  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::string pem_path_;
};

}  // namespace matrix::testing
