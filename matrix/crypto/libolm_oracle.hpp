/*
 * Gives the C library's account, pairwise session and group session objects an owner that provides
 * their memory, sizes the output buffers and turns error results into exceptions. The library
 * builds its object inside a byte vector of the size it asks for, and a create, init or import
 * call must fill that object before other use. An Account is needed to start a Session, while an
 * InboundGroup starts from the key text of an OutboundGroup or from an exported key. Random bytes
 * come from the caller, so a test can repeat a run exactly.
 */
#pragma once
// Test-only wrappers around the reference C library, used as an oracle for our implementation.
// Included only where the library is installed (tests check __has_include first).
#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/crypto/primitives.hpp"

namespace matrix::crypto::oracle {

// The library returns lengths and statuses as size_t and reserves one value, olm_error(), for
// failure. Other results pass, zero included.
inline void check(std::size_t result, const char* error) {
  if (result == olm_error()) throw std::runtime_error(std::string("libolm: ") + error);
}

// The order of the first two members matters: memory must exist before ptr is initialised from its
// buffer. Because ptr points into this object's own vector, use an account in place and pass it by
// reference, as Session does. The other structs follow the same layout.
struct Account {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_account_size());
  OlmAccount* ptr = olm_account(memory.data());
  // The destructor body runs before the members are destroyed, so the library wipes the keys while
  // the buffer still exists.
  ~Account() { olm_clear_account(ptr); }

  // The library reports an error when random is shorter than it needs, and check then throws.
  void create(Bytes random) { check(olm_create_account(ptr, random.data(), random.size()), err()); }
  const char* err() const { return olm_account_last_error(ptr); }
  nlohmann::json identity_keys() {
    std::string out(olm_account_identity_keys_length(ptr), '\0');
    check(olm_account_identity_keys(ptr, out.data(), out.size()), err());
    return nlohmann::json::parse(out);
  }
  // Lists only keys not yet marked as published, so read them before calling mark_published.
  nlohmann::json one_time_keys() {
    std::string out(olm_account_one_time_keys_length(ptr), '\0');
    check(olm_account_one_time_keys(ptr, out.data(), out.size()), err());
    return nlohmann::json::parse(out);
  }
  void generate_one_time_keys(std::size_t n, Bytes random) {
    check(olm_account_generate_one_time_keys(ptr, n, random.data(), random.size()), err());
  }
  void generate_fallback_key(Bytes random) {
    check(olm_account_generate_fallback_key(ptr, random.data(), random.size()), err());
  }
  nlohmann::json unpublished_fallback_key() {
    std::string out(olm_account_unpublished_fallback_key_length(ptr), '\0');
    check(olm_account_unpublished_fallback_key(ptr, out.data(), out.size()), err());
    return nlohmann::json::parse(out);
  }
  std::string sign(const std::string& message) {
    std::string out(olm_account_signature_length(ptr), '\0');
    check(olm_account_sign(ptr, message.data(), message.size(), out.data(), out.size()), err());
    return out;
  }
  void mark_published() { olm_account_mark_keys_as_published(ptr); }
};

struct Session {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_session_size());
  OlmSession* ptr = olm_session(memory.data());
  ~Session() { olm_clear_session(ptr); }
  const char* err() const { return olm_session_last_error(ptr); }

  void create_outbound(Account& account, const std::string& their_identity, const std::string& their_otk, Bytes random) {
    check(olm_create_outbound_session(ptr, account.ptr, their_identity.data(), their_identity.size(), their_otk.data(),
                                      their_otk.size(), random.data(), random.size()),
          err());
  }
  // The message is taken by value because the library decodes the base64 in place and overwrites
  // its input.
  void create_inbound(Account& account, const std::string& their_identity, std::string message) {
    check(olm_create_inbound_session_from(ptr, account.ptr, their_identity.data(), their_identity.size(), message.data(),
                                          message.size()),
          err());
    // Drops the one-time key this session used, so the account cannot start another session with
    // it.
    check(olm_remove_one_time_keys(account.ptr, ptr), err());
  }
  // Ask before each encrypt, as the answer depends on the state: starting a new sending chain
  // takes random bytes for a ratchet key, while another message on the same chain takes none.
  std::size_t random_needed() const { return olm_encrypt_random_length(ptr); }
  // Returns (type, base64 body).
  std::pair<int, std::string> encrypt(const std::string& plaintext, Bytes random) {
    // Type and length describe the next message, so both are read before encrypting moves the
    // session on. The type is 0 for a pre-key message, used until the other side has been heard
    // from, and 1 afterwards.
    const int type = static_cast<int>(olm_encrypt_message_type(ptr));
    std::string out(olm_encrypt_message_length(ptr, plaintext.size()), '\0');
    check(olm_encrypt(ptr, plaintext.data(), plaintext.size(), random.data(), random.size(), out.data(), out.size()), err());
    return {type, out};
  }
  std::string decrypt(int type, const std::string& body) {
    std::string copy = body;
    const std::size_t max = olm_decrypt_max_plaintext_length(ptr, type, copy.data(), copy.size());
    check(max, err());
    std::string out(max, '\0');
    // The length query decoded the text in place and destroyed it, so the copy is renewed from the
    // body; decrypting the leftover would fail.
    copy = body;
    const std::size_t n = olm_decrypt(ptr, type, copy.data(), copy.size(), out.data(), out.size());
    check(n, err());
    // The queried length is an upper bound that includes cipher padding. A 5-byte plaintext fills
    // a 16-byte block, so max is 16 and n cuts the string to 5.
    out.resize(n);
    return out;
  }
  // Both ends of a session compute the same id, so the two sides can be compared by it.
  std::string id() {
    std::string out(olm_session_id_length(ptr), '\0');
    check(olm_session_id(ptr, out.data(), out.size()), err());
    return out;
  }
};

struct OutboundGroup {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_outbound_group_session_size());
  OlmOutboundGroupSession* ptr = olm_outbound_group_session(memory.data());
  ~OutboundGroup() { olm_clear_outbound_group_session(ptr); }
  const char* err() const { return olm_outbound_group_session_last_error(ptr); }

  void init(Bytes random) { check(olm_init_outbound_group_session(ptr, random.data(), random.size()), err()); }
  std::string encrypt(const std::string& plaintext) {
    std::string out(olm_group_encrypt_message_length(ptr, plaintext.size()), '\0');
    const std::size_t n = olm_group_encrypt(ptr, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
                                            reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    check(n, err());
    out.resize(n);
    return out;
  }
  // The key holds the ratchet at its current index, so a receiver initialised from it reads from
  // there on. Taken after two encrypts, it opens index 2 and later, not 0 or 1.
  std::string session_key() {
    std::string out(olm_outbound_group_session_key_length(ptr), '\0');
    const std::size_t n = olm_outbound_group_session_key(ptr, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    check(n, err());
    out.resize(n);
    return out;
  }
  std::string id() {
    std::string out(olm_outbound_group_session_id_length(ptr), '\0');
    const std::size_t n = olm_outbound_group_session_id(ptr, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    check(n, err());
    out.resize(n);
    return out;
  }
  // The index the next message will get: 0 after init, 1 after one encrypt.
  std::uint32_t index() { return olm_outbound_group_session_message_index(ptr); }
};

struct InboundGroup {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_inbound_group_session_size());
  OlmInboundGroupSession* ptr = olm_inbound_group_session(memory.data());
  ~InboundGroup() { olm_clear_inbound_group_session(ptr); }
  const char* err() const { return olm_inbound_group_session_last_error(ptr); }

  // Takes the signed text from OutboundGroup::session_key. Text from export_at has another format
  // without a signature and belongs in import.
  void init(const std::string& session_key) {
    check(olm_init_inbound_group_session(ptr, reinterpret_cast<const std::uint8_t*>(session_key.data()), session_key.size()),
          err());
  }
  void import(const std::string& exported) {
    check(olm_import_inbound_group_session(ptr, reinterpret_cast<const std::uint8_t*>(exported.data()), exported.size()),
          err());
  }
  // The index must not be below first_known_index: the ratchet only runs forward, so an earlier
  // one ends in an exception.
  std::string export_at(std::uint32_t index) {
    std::string out(olm_export_inbound_group_session_length(ptr), '\0');
    const std::size_t n =
        olm_export_inbound_group_session(ptr, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), index);
    check(n, err());
    out.resize(n);
    return out;
  }
  // Returns (plaintext, index).
  std::pair<std::string, std::uint32_t> decrypt(const std::string& message) {
    std::string copy = message;
    const std::size_t max =
        olm_group_decrypt_max_plaintext_length(ptr, reinterpret_cast<std::uint8_t*>(copy.data()), copy.size());
    check(max, err());
    std::string out(max, '\0');
    // As in Session::decrypt, the length query has overwritten the copy, so decryption needs a new
    // one.
    copy = message;
    std::uint32_t index = 0;
    const std::size_t n = olm_group_decrypt(ptr, reinterpret_cast<std::uint8_t*>(copy.data()), copy.size(),
                                            reinterpret_cast<std::uint8_t*>(out.data()), out.size(), &index);
    check(n, err());
    out.resize(n);
    return {out, index};
  }
  // After import this is the index the key was exported at, and messages before it cannot be
  // decrypted.
  std::uint32_t first_known_index() { return olm_inbound_group_session_first_known_index(ptr); }
};

}  // namespace matrix::crypto::oracle
