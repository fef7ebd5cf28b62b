#pragma once
// File messages through the send queue. A file message is queued as an upload request: the staged
// copies of its files and what its event will say of them. When its turn comes, the queue hands
// that record to carry_attachment_upload, which uploads each staged file (in the order given) and
// returns the content of the event that carries them; the queue then sends that event like any
// other. The record is the queue's to persist, so a message queued before a restart is still
// uploaded afterwards.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/media/upload.hpp"
#include "matrix/room/attachment_content.hpp"

namespace matrix {
class Client;
}

namespace matrix::media {

// One file of a file message: its staged copy, the type its event names, and its information.
struct AttachmentPlan {
  StagedUpload staged;
  std::string mimetype;
  room::AttachmentInfo info;
};

// The upload record of a message with these files (one: an attachment; several: a gallery) and
// caption.
nlohmann::json attachment_upload_record(const std::vector<AttachmentPlan>& files,
                                        const std::optional<room::Caption>& caption);

// The content the message shows while its files are uploaded: the final content, with an empty
// content URI in place of each file's.
nlohmann::json attachment_echo_content(const std::vector<AttachmentPlan>& files,
                                       const std::optional<room::Caption>& caption);

// Uploads the files of `record` and returns the event's content; its caption ("body", "filename"
// and the formatting), "m.mentions" and "m.relates_to" (a reply, a thread) are taken over from
// `shown`, the content queued with it, which an edit of the unsent message may have changed. Each staged copy is removed once
// all of them are uploaded. Throws matrix::Error: an unreadable record (protocol), a staged copy
// that is gone (state), an upload refused by the server or failed on the way. A file staged
// unencrypted for a room that has become encrypted since is refused (state) rather than sent in
// the clear.
boost::asio::awaitable<nlohmann::json> carry_attachment_upload(std::shared_ptr<Client> client, std::string room_id,
                                                               nlohmann::json record, nlohmann::json shown);

// Removes the staged copies of a record that will not be carried out (no failure).
void discard_attachment_upload(const nlohmann::json& record);

}  // namespace matrix::media
