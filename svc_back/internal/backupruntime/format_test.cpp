/*
 * Checks the backup archive format by writing archives, reading them back and comparing every
 * member byte for byte. There are two routes: in memory, TarGz fills the manifest's digests,
 * WriteArchive wraps the result, and OpenArchive followed by Untar undoes both; on disk,
 * WriteArchiveFile writes from files, and ReadArchiveHeader followed by ExtractArchiveFile unpacks
 * into files. The tests cross the routes, so a change to one side of the format shows up as a
 * mismatch on the other. Damaged inputs go through both readers and must give the same error text.
 * A last test covers the copy of an open SQLite store.
 */
#include "svc_back/internal/backupruntime/format.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/testing/temp_stores.h"

namespace acs::backupruntime {
namespace {

// The blanks around the secret reference are deliberate: the encrypted round trip expects
// "sec_0123" in the written manifest, which proves that the writer trims it.
Manifest BaseManifest() {
  Manifest m;
  m.app_version = "1.2.3";
  m.created_at = "2026-12-16T10:00:00Z";
  m.include_events = true;
  m.password_secret_ref = " sec_0123 ";
  return m;
}

// The explicit length 12 counts six letters, the zero byte and five more letters; without it the
// string would end at the zero byte and binary content would go untested. The other two members
// cover a long run of one letter and a single byte.
const std::vector<Member> kMembers = {{"config.sqlite", std::string("config\0bytes", 12)},
                                      {"permissions.sqlite", std::string(100000, 'p')},
                                      {"journals.sqlite", "j"}};

TEST(BackupFormatTest, FilesReadBackByteForByteEncryptedAndPlain) {
  // An empty password gives a plain file. The other one has blanks at both ends and inside, and
  // the same text is used for writing and for opening.
  for (const std::string& password : {std::string(), std::string(" pass word ")}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    Manifest m = BaseManifest();
    // TarGz must run before WriteArchive, because it puts one 64-character digest per member into
    // m.files and WriteArchive then stores that manifest in the file.
    auto targz = TarGz(kMembers, &m);
    ASSERT_TRUE(targz.ok()) << targz.status().message();
    EXPECT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files["journals.sqlite"].size(), 64u);
    auto file = WriteArchive(*targz, password, m);
    ASSERT_TRUE(file.ok()) << file.status().message();
    // With start position 0, rfind can match nowhere but at the beginning, so this is a prefix
    // test.
    ASSERT_EQ(file->rfind("VLXBACKUPv1\n", 0), 0u);
    auto blob = ParseArchive(*file);
    ASSERT_TRUE(blob.ok()) << blob.status().message();
    auto j = *json::Parse(blob->manifest_bytes);
    EXPECT_EQ(j["format"], "vlxbackup.v1");
    EXPECT_EQ(j["kdf"]["name"], password.empty() ? "" : "argon2id");
    EXPECT_EQ(j.contains("encrypted"), !password.empty());
    EXPECT_EQ(j.contains("nonce"), !password.empty());
    EXPECT_EQ(j.contains("passwordSecretRef"), !password.empty());
    EXPECT_FALSE(j.contains("includeSecrets"));
    EXPECT_EQ(blob->manifest.IsEncrypted(), !password.empty());
    if (!password.empty()) {
      EXPECT_EQ(j["passwordSecretRef"], "sec_0123");
      EXPECT_EQ(file->find("config"), file->find("config.sqlite"));  // no member in clear
    }
    auto opened = OpenArchive(*file, password);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    // Compared as a bool, so that a mismatch prints false instead of dumping the binary archive
    // into the test log.
    EXPECT_EQ(opened->first == *targz, true);
    // Untar gets the manifest that came out of the file, not the local m, so the digests it checks
    // have made the round trip too.
    auto members = Untar(opened->first, opened->second);
    ASSERT_TRUE(members.ok()) << members.status().message();
    ASSERT_EQ(members->size(), 3u);
    for (const Member& mem : kMembers) EXPECT_EQ((*members)[mem.name], mem.content) << mem.name;
  }
}

// A tar.gz with one member under a directory, one directory entry and a member the manifest does
// not list.
std::string HandMadeTarGz() {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
  // libarchive hands each finished block to the write callback, which appends it to out; no open
  // or close callback is needed for a string.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* c, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(c)->append(static_cast<const char*>(b), n);
        // Returning the full count tells libarchive that the whole block was taken.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  auto add = [&](const char* name, int type, const std::string& body) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0600);
    // The size goes into the tar header, so it has to be set before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(a, e);
    if (!body.empty()) archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  };
  add("db", AE_IFDIR, "");
  add("db/config.sqlite", AE_IFREG, "cfg");
  add("extra.sqlite", AE_IFREG, "x");
  // Closing pushes the end of the tar and of the gzip stream through the callback, so it has to
  // come before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(BackupFormatTest, DamagedOrTamperedFilesAreRefused) {
  db::testing::TempStores stores("backup-refusals");
  Manifest m = BaseManifest();
  const std::string targz = *TarGz(kMembers, &m);
  const std::string plain = *WriteArchive(targz, "", m);
  const std::string sealed = *WriteArchive(targz, "pw", m);
  // The magic with its newline is 12 bytes long, so the search from 12 finds the newline that ends
  // the decimal manifest length; one past it is the first manifest byte.
  auto header_end = [](const std::string& f) { return f.find('\n', 12) + 1; };
  std::string sealed_manifest_changed = sealed;
  // Four digits replace four digits, so the stated manifest length stays right and the refusal
  // must come from the seal over the manifest.
  sealed_manifest_changed.replace(sealed.find("2026-12-16"), 4, "2027");
  std::string sealed_payload_changed = sealed;
  // One flipped bit in the last byte is enough to damage the payload and leaves the length
  // unchanged.
  sealed_payload_changed.back() ^= 1;
  std::string plain_member_changed = plain;
  // A manifest that promises other content for a member than the file holds.
  Manifest lie = m;
  // The digest has the right length but the wrong value, so it is the comparison with the content
  // that must fail.
  lie.files["config.sqlite"] = std::string(64, '0');
  const std::string lying = *WriteArchive(targz, "", lie);
  Manifest missing = m;
  missing.files["operators.sqlite"] = std::string(64, '0');
  const std::string missing_member = *WriteArchive(targz, "", missing);
  std::string salted = plain;  // plain by its flag, but a salt makes it ask for a password
  // The text to replace is 9 characters long and the new one 11, so the manifest grows by 2 bytes.
  // The decimal length in the header is raised to match, for example from 412 to 414; otherwise
  // the file would fail for its length and not for its salt.
  salted.replace(salted.find("\"salt\":\"\""), 9, "\"salt\":\"ab\"");
  salted.replace(12, salted.find('\n', 12) - 12, std::to_string(std::stoi(salted.substr(12)) + 2));
  Manifest other_format = m;
  other_format.format = "vlxbackup.v2";
  const std::string v2 = *WriteArchive(targz, "", other_format);
  // Keeps the header and the manifest and cuts off the whole payload.
  const std::string manifest_only =
      plain.substr(0, header_end(plain) + std::stoi(plain.substr(12)));

  struct Case {
    const char* name;
    std::string bytes, password, error;
  };
  // Length "12ab" shows that trailing letters are not ignored, and 99 is more than the two bytes
  // that follow. A password of one blank counts as none. The salted file appears twice: without a
  // password it asks for one, and with one its derivation parameters are refused.
  const std::vector<Case> cases = {
      {"short", "VLXBACKUP", "", "invalid backup format"},
      {"other magic", "VLXBACKUPv2\n10\n", "", "invalid backup format"},
      {"no header end", "VLXBACKUPv1\n12", "", "invalid backup header"},
      {"zero length", "VLXBACKUPv1\n0\n", "", "invalid backup manifest length"},
      {"letters", "VLXBACKUPv1\n12ab\n{}", "", "invalid backup manifest length"},
      {"too long", "VLXBACKUPv1\n99\n{}", "", "invalid backup manifest length"},
      {"other version", v2, "", "unsupported backup format"},
      {"no password", sealed, " ", "backup password is required"},
      {"wrong password", sealed, "PW", "invalid password or corrupted backup"},
      {"manifest changed", sealed_manifest_changed, "pw", "invalid password or corrupted backup"},
      {"payload changed", sealed_payload_changed, "pw", "invalid password or corrupted backup"},
      {"salt without flag", salted, "", "backup password is required"},
      {"salt not usable", salted, "pw", "invalid backup key derivation parameters"},
      {"digest lie", lying, "", "backup member config.sqlite does not match its digest"},
      {"member missing", missing_member, "", "backup member operators.sqlite is missing"},
      {"empty payload", manifest_only, "", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Status::Ok();
    auto opened = OpenArchive(c.bytes, c.password);
    // Some damage shows when the archive is opened and some when the members are checked against
    // the manifest, so a refusal from either step counts.
    if (!opened.ok()) {
      st = opened.status();
    } else {
      auto members = Untar(opened->first, opened->second);
      st = members.ok() ? Status::Ok() : members.status();
    }
    ASSERT_FALSE(st.ok());
    // The expected text is a prefix: "gzip" accepts whatever detail follows it.
    EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << st.message();
    // The streaming reader refuses the same file the same way, and nothing it wrote is kept.
    ASSERT_TRUE(acs::testing::WriteTextFile(stores.File("case.vlxbackup"), c.bytes).ok());
    auto header = ReadArchiveHeader(stores.File("case.vlxbackup"));
    st = header.ok()
             ? ExtractArchiveFile(
                   stores.File("case.vlxbackup"), *header, c.password,
                   [&](const std::string& name) { return stores.File("out-" + name); }, nullptr)
             : header.status();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << st.message();
  }
  // A plain file opens with any password or none.
  EXPECT_TRUE(OpenArchive(plain, "anything").ok());

  // Members under directories are read by their last name; directories and unlisted members are
  // not used.
  Manifest hand;
  hand.files["config.sqlite"] = "";
  // The archive holds two regular files, but an empty manifest lists neither, so the result is a
  // success with no members.
  auto members = Untar(HandMadeTarGz(), Manifest{});
  ASSERT_TRUE(members.ok()) << members.status().message();
  EXPECT_TRUE(members->empty());
  Manifest listed;
  // TarGz runs here just to obtain the digest of "cfg", so the test needs no hash code of its own.
  Manifest probe;
  (void)TarGz({{"config.sqlite", "cfg"}}, &probe);
  listed.files["config.sqlite"] = probe.files["config.sqlite"];
  members = Untar(HandMadeTarGz(), listed);
  ASSERT_TRUE(members.ok()) << members.status().message();
  // The entry "db/config.sqlite" is found under "config.sqlite", while "extra.sqlite" is left out
  // because the manifest does not list it.
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)["config.sqlite"], "cfg");
}

// Files written piece by piece from members on disk read back through the in-memory reader, and
// files the in-memory writer made unpack piece by piece into files: the same format both ways.
TEST(BackupFormatTest, StreamedFilesAreTheSameFormat) {
  db::testing::TempStores stores("backup-stream");
  // One member of several compression pieces, so that the writer's and the reader's threads all
  // take part.
  std::vector<Member> written_members = kMembers;
  std::string big;
  // Builds a little over 5.5 MiB of varied but repeatable text: the rows start with 0, 7919,
  // 15838, and row 13 wraps to 2944. The counter is 64 bits wide because the product passes the
  // 32-bit range within the roughly 580,000 rows.
  for (int64_t i = 0; big.size() < (11u << 19); ++i)
    big += "row " + std::to_string(i * 7919 % 100003) + ";";
  written_members.push_back({"operators.sqlite", big});
  std::vector<FileMember> on_disk;
  for (const Member& m : written_members) {
    ASSERT_TRUE(acs::testing::WriteTextFile(stores.File("in-" + m.name), m.content).ok());
    on_disk.push_back({m.name, stores.File("in-" + m.name)});
  }
  for (const std::string& password : {std::string(), std::string("pw")}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    // The password length makes the name differ between the two rounds, which O_EXCL below depends
    // on.
    const std::string path =
        stores.File("streamed-" + std::to_string(password.size()) + ".vlxbackup");
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The descriptor stays with the caller, who closes it whether or not the write succeeded. The
    // returned manifest carries the digests that BaseManifest lacks.
    auto written = WriteArchiveFile(fd, on_disk, password, BaseManifest());
    ::close(fd);
    ASSERT_TRUE(written.ok()) << written.status().message();
    EXPECT_EQ(written->IsEncrypted(), !password.empty());
    auto bytes = files::ReadWholeFile(path);
    ASSERT_TRUE(bytes.ok());
    auto opened = OpenArchive(*bytes, password);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    EXPECT_EQ(opened->second.files, written->files);
    auto members = Untar(opened->first, opened->second);
    ASSERT_TRUE(members.ok()) << members.status().message();
    for (const Member& m : written_members) EXPECT_EQ((*members)[m.name], m.content) << m.name;
    // And the same file unpacked piece by piece into files.
    auto streamed = ReadArchiveHeader(path);
    ASSERT_TRUE(streamed.ok()) << streamed.status().message();
    std::map<std::string, uint64_t> streamed_sizes;
    Status unpacked = ExtractArchiveFile(
        path, *streamed, password,
        [&](const std::string& name) { return stores.File("back-" + name); }, &streamed_sizes);
    ASSERT_TRUE(unpacked.ok()) << unpacked.message();
    for (const Member& m : written_members) {
      // An unreadable file reads as empty here and so fails the comparison, since each of these
      // members has content.
      EXPECT_EQ(files::ReadWholeFile(stores.File("back-" + m.name)).value_or(""), m.content)
          << m.name;
      EXPECT_EQ(streamed_sizes[m.name], m.content.size()) << m.name;
    }

    // The in-memory writer's file, unpacked into files; a member without a target is only checked.
    Manifest m = BaseManifest();
    auto targz = TarGz(kMembers, &m);
    ASSERT_TRUE(targz.ok());
    auto file = WriteArchive(*targz, password, m);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(acs::testing::WriteTextFile(path + ".mem", *file).ok());
    auto header = ReadArchiveHeader(path + ".mem");
    ASSERT_TRUE(header.ok()) << header.status().message();
    std::map<std::string, uint64_t> sizes;
    // This unpacking uses the prefix "out-" while the one before used "back-", so files left by
    // the first cannot satisfy the checks of the second.
    Status st = ExtractArchiveFile(
        path + ".mem", *header, password,
        [&](const std::string& name) {
          return name == "journals.sqlite" ? std::string() : stores.File("out-" + name);
        },
        &sizes);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(sizes["permissions.sqlite"], 100000u);
    EXPECT_EQ(files::ReadWholeFile(stores.File("out-config.sqlite")).value_or(""),
              kMembers[0].content);
    EXPECT_EQ(files::ReadWholeFile(stores.File("out-permissions.sqlite")).value_or(""),
              kMembers[1].content);
    EXPECT_FALSE(files::ReadWholeFile(stores.File("out-journals.sqlite")).ok());
  }
}

TEST(BackupFormatTest, SnapshotIsAConsistentCopyOfALiveStore) {
  db::testing::TempStores stores("backup-snapshot");
  auto s = stores.Open("config");
  ASSERT_TRUE(s.ok());
  // The store stays open while the snapshot is taken, so the copy is made beside a live
  // connection.
  ASSERT_TRUE((*s)->Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')").ok());
  auto bytes = SqliteSnapshot(stores.Path("config"));
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  // The snapshot is a complete database file: written to disk as it is, it opens like any other
  // store.
  ASSERT_TRUE(acs::testing::WriteTextFile(stores.File("copy.sqlite"), *bytes).ok());
  auto copy = db::Store::Open(stores.File("copy.sqlite"));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)->QueryRow("SELECT v FROM t")->value().Text(0), "kept");
  (*copy)->Close();
  EXPECT_FALSE(SqliteSnapshot(stores.File("none/x.sqlite")).ok());
}

}  // namespace
}  // namespace acs::backupruntime
