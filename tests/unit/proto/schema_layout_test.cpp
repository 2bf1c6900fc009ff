// Every field of the three schemas with its number, name, type and label:
// peers and stored containers depend on these exactly.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "Shared.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// One expected field as the test compares it: the tag number, the name as declared in the schema,
// the wire type and whether it is repeated.
struct FieldRow {
  int number;
  const char* name;
  FieldDescriptor::Type type;
  const char* messageType;  // full name for message fields, else ""
  bool repeated;
};

// Pairs a generated message's descriptor with the full name and schema file it must report. The
// order of the field rows must match the order in which the fields are declared in the schema, not
// just their numbers.
struct MessageRow {
  const Descriptor* descriptor;
  const char* fullName;
  const char* fileName;
  std::vector<FieldRow> fields;
};

// Short names for the descriptor type enums, so each field row fits on one line.
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;

// Builds the expected table fresh on each call. Package-qualified names such as
// "Shared.EncryptedFileHash" appear only for the Shared file; the other two files' messages have
// bare names because they declare no package.
std::vector<MessageRow> expectedSchemas() {
  return {
      {Shared::EncryptedFileHash::descriptor(), "Shared.EncryptedFileHash", "Shared.proto",
       {{1, "data", kBytes, "", false}}},
      {Shared::EncryptedSplitKeysPts::descriptor(), "Shared.EncryptedSplitKeysPts", "Shared.proto",
       {{1, "data", kBytes, "", false}}},
      {KgmCollection::descriptor(), "KgmCollection", "QuorvaneProtocol.proto",
       {{1, "kgm_name", kString, "", false},
        {2, "mime_type", kString, "", false},
        {3, "data", kBytes, "", false}}},
      {KdfCollection::descriptor(), "KdfCollection", "QuorvaneProtocol.proto",
       {{1, "kdf_name", kString, "", false},
        {2, "alo", kString, "", false},
        {3, "ikm", kString, "", false},
        {4, "salt", kString, "", false},
        {5, "info", kString, "", false}}},
      {PeerSplitKeysPtsRequest::descriptor(), "PeerSplitKeysPtsRequest", "QuorvaneProtocol.proto",
       {{1, "filename", kString, "", false},
        {2, "hash", kMessage, "Shared.EncryptedFileHash", false},
        {3, "forId", kString, "", false},
        {4, "forName", kString, "", false}}},
      {PeerSplitKeysPtsResponse::descriptor(), "PeerSplitKeysPtsResponse", "QuorvaneProtocol.proto",
       {{1, "filename", kString, "", false},
        {2, "hash", kMessage, "Shared.EncryptedFileHash", false},
        {3, "splitKeyspts", kMessage, "Shared.EncryptedSplitKeysPts", false},
        {4, "kdfs", kString, "", false},
        {5, "ownerId", kInt32, "", false},
        {6, "allowDownload", kBool, "", false},
        {7, "allowForward", kBool, "", false},
        {8, "accessTime", kInt32, "", false},
        {9, "peerMsg", kInt32, "", false}}},
      {QvanPDU::descriptor(), "QvanPDU", "QuorvaneProtocol.proto",
       {{1, "msgType", kInt32, "", false},
        {2, "kgm_collection", kMessage, "KgmCollection", true},
        {3, "kdf_collection", kMessage, "KdfCollection", true},
        {4, "splitKeysReq", kMessage, "PeerSplitKeysPtsRequest", false},
        {5, "splitKeysResp", kMessage, "PeerSplitKeysPtsResponse", false}}},
      {EncryptedPayload::descriptor(), "EncryptedPayload", "QuorvaneBlob.proto",
       {{1, "data", kBytes, "", false}}},
      {Blob::descriptor(), "Blob", "QuorvaneBlob.proto",
       {{1, "payload", kMessage, "EncryptedPayload", false},
        {2, "hash", kMessage, "Shared.EncryptedFileHash", false},
        {3, "kgms", kString, "", true},
        {4, "kdfs", kString, "", true},
        {5, "splitKeyspts", kMessage, "Shared.EncryptedSplitKeysPts", false},
        {6, "filename", kString, "", false}}},
  };
}

// For each message it checks identity and then walks the fields by index. Renaming, renumbering,
// retyping, reordering, adding or dropping a field each fails here.
TEST(SchemaLayout, EveryMessageHasExactlyTheDeclaredFields) {
  for (const MessageRow& message : expectedSchemas()) {
    SCOPED_TRACE(message.fullName);
    const Descriptor* d = message.descriptor;
    EXPECT_EQ(d->full_name(), message.fullName);
    EXPECT_EQ(d->file()->name(), message.fileName);
    // Proto3 matters here because unset scalars are then left off the wire, which the byte tests
    // rely on.
    EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // Nested types, enums and oneofs would change the generated API and the wire shape, so each
    // message must declare none.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    // ASSERT rather than EXPECT, so that a count mismatch stops this message before d->field(i)
    // can index past the declared fields.
    ASSERT_EQ(d->field_count(), static_cast<int>(message.fields.size()));
    for (size_t i = 0; i < message.fields.size(); ++i) {
      const FieldRow& want = message.fields[i];
      SCOPED_TRACE(want.name);
      // field(i) follows declaration order, so this also pins the order in which the fields are
      // written in the schema.
      const FieldDescriptor* field = d->field(static_cast<int>(i));
      EXPECT_EQ(field->number(), want.number);
      EXPECT_EQ(field->name(), want.name);
      EXPECT_EQ(field->type(), want.type);
      EXPECT_EQ(field->is_repeated(), want.repeated);
      // The referenced type is checked only for message fields; for every other row the empty
      // messageType is never read.
      if (want.type == kMessage) {
        EXPECT_EQ(field->message_type()->full_name(), want.messageType);
      }
    }
  }
}

// Checks each of the three generated files as a whole: package, imports in order, top-level
// messages in order, and no enums, services or extensions.
TEST(SchemaLayout, FilesDeclareTheirPackageImportsAndMessageOrder) {
  struct Row {
    const google::protobuf::FileDescriptor* file;
    const char* package;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
  };
  // An empty package string means the file declares no package, which matches the unqualified C++
  // names used for its messages.
  const std::vector<Row> rows = {
      {Shared::EncryptedFileHash::descriptor()->file(), "Shared", {},
       {"EncryptedFileHash", "EncryptedSplitKeysPts"}},
      {QvanPDU::descriptor()->file(), "", {"Shared.proto"},
       {"KgmCollection", "KdfCollection", "PeerSplitKeysPtsRequest", "PeerSplitKeysPtsResponse",
        "QvanPDU"}},
      {Blob::descriptor()->file(), "", {"Shared.proto"}, {"EncryptedPayload", "Blob"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file->name());
    EXPECT_EQ(row.file->package(), row.package);
    // The count is asserted before dependency(i) is indexed, for the same reason as the field
    // count above.
    ASSERT_EQ(row.file->dependency_count(), static_cast<int>(row.imports.size()));
    for (size_t i = 0; i < row.imports.size(); ++i) {
      EXPECT_EQ(row.file->dependency(static_cast<int>(i))->name(), row.imports[i]);
    }
    // Message order here is the order of the top-level declarations in the .proto file.
    ASSERT_EQ(row.file->message_type_count(), static_cast<int>(row.messages.size()));
    for (size_t i = 0; i < row.messages.size(); ++i) {
      EXPECT_EQ(row.file->message_type(static_cast<int>(i))->name(), row.messages[i]);
    }
    EXPECT_EQ(row.file->enum_type_count(), 0);
    EXPECT_EQ(row.file->service_count(), 0);
    EXPECT_EQ(row.file->extension_count(), 0);
  }
}

}  // namespace
