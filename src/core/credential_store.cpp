/*
 * Keeps secrets in the desktop's Secret Service through libsecret's synchronous calls, which can
 * wait on a daemon or an unlock prompt. Every store operation runs inside with_time_limit, where a
 * second thread cancels the call once the limit passes, and failures come back as plain false or
 * nullopt. The error text goes to the debug log only, so callers cannot tell a timeout from a
 * refusal or a missing entry. Entries are found by schema, service and user, so all three
 * operations must be given the same pair.
 */
#include "src/core/credential_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/log.hpp"

namespace velto {

namespace {

constexpr const char* kTarget = "velto_desktop_lib::core::credential_store";

const SecretSchema* session_schema() {
  static const SecretSchema schema = {
      "org.velto.Velto.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Runs a blocking libsecret call with a cancellable that a watchdog fires after `limit`.
template <typename F>
auto with_time_limit(std::chrono::milliseconds limit, F&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // wait_for returns the predicate's value: a call that finishes after 300 ms of a 2 s limit
    // wakes the watchdog with done set and nothing is cancelled, while a spurious wake-up just
    // keeps waiting.
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  // Only after the join, since until then the watchdog may still use the cancellable.
  g_object_unref(cancellable);
  return result;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  bool set(const std::string& service, const std::string& user, const std::string& secret) override {
    return with_time_limit(limit_, [&](GCancellable* cancellable) {
      GError* error = nullptr;
      gboolean ok = secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, "Velto session",
                                               secret.c_str(), cancellable, &error, "service", service.c_str(),
                                               "user", user.c_str(), nullptr);
      return report(ok, error, "store");
    });
  }

  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    return with_time_limit(limit_, [&](GCancellable* cancellable) -> std::optional<std::string> {
      GError* error = nullptr;
      gchar* secret = secret_password_lookup_sync(session_schema(), cancellable, &error, "service", service.c_str(),
                                                  "user", user.c_str(), nullptr);
      if (secret == nullptr) {
        // A null secret without an error means there is no such entry; report then logs nothing.
        report(false, error, "read");
        return std::nullopt;
      }
      std::string text(secret);
      secret_password_free(secret);
      return text;
    });
  }

  bool remove(const std::string& service, const std::string& user) override {
    return with_time_limit(limit_, [&](GCancellable* cancellable) {
      GError* error = nullptr;
      gboolean ok = secret_password_clear_sync(session_schema(), cancellable, &error, "service", service.c_str(),
                                               "user", user.c_str(), nullptr);
      return report(ok, error, "delete");
    });
  }

 private:
  // Takes ownership of error and frees it. Clearing an entry that does not exist gives FALSE
  // without an error, so remove returns false and nothing is logged.
  static bool report(gboolean ok, GError* error, const char* what) {
    if (error != nullptr) {
      VLOG_DEBUG(kTarget, "credential store {} failed: {}", what, error->message);
      g_error_free(error);
      return false;
    }
    return ok != FALSE;
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit) {
  return std::make_shared<SecretServiceStore>(limit);
}

}  // namespace velto
