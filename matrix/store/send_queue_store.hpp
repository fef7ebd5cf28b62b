#pragma once
// Messages waiting to be sent, kept across restarts: one record per transaction id, in the order
// they were queued. The record (its room, content, attempts, …) is the send queue's own JSON.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "matrix/store/database.hpp"

namespace matrix::store {

struct QueuedRequest {
  std::string room_id;
  std::string transaction_id;
  nlohmann::json record;
};

class SendQueueStore {
 public:
  static constexpr const char* file_name = "send-queue.sqlite3";

  SendQueueStore(const std::filesystem::path& file, std::string_view passphrase);

  int schema_version() const { return db_.schema_version(); }

  // Appends a request; a transaction id already queued is refused (StoreError).
  void push(std::string_view room_id, std::string_view transaction_id, const nlohmann::json& record);
  // Replaces the record of a queued request, keeping its place; false when it is not queued.
  bool update(std::string_view transaction_id, const nlohmann::json& record);
  void remove(std::string_view transaction_id);
  // The queued requests of one room, or of every room, oldest first.
  std::vector<QueuedRequest> pending(std::string_view room_id) const;
  std::vector<QueuedRequest> pending() const;

  // Frees the cached pages nothing uses now (see Database::release_memory).
  bool release_memory() { return db_.release_memory(); }
  // Copies a long write-ahead log into the file (see Database::checkpoint_if_due).
  bool checkpoint_if_due() { return db_.checkpoint_if_due(); }

 private:
  std::vector<QueuedRequest> read(Statement& s) const;

  mutable Database db_;
  mutable Statement push_, find_, update_, remove_, by_room_, all_;
};

}  // namespace matrix::store
