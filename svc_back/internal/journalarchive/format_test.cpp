// The archive file format: plain and encrypted files written and read back, the readers' refusals
// (bad passwords, changed bytes, hostile parameters and sizes), and the file-name rule. Plain files
// are also read with zlib directly, as a reader without this code would.
#include "svc_back/internal/journalarchive/format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <string>

#include "common/json/json.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::journalarchive {
namespace {

// Inflates one gzip member in 4 KiB steps: 15 + 16 asks zlib for the largest window and a gzip
// wrapper, and the loop runs while inflate returns Z_OK. Cut or damaged input ends the loop with
// another code, which the Z_STREAM_END check reports.
std::string Inflate(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Makes gzip bytes by hand, so tests can feed the reader content that Writer would not produce.
// The buffer starts at deflateBound plus 64 bytes, which lets a single Z_FINISH call complete;
// total_out then trims the unused tail.
std::string Deflate(const std::string& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Fixture with three chained rows and the manifest that matches them. The tests compare against
// lines_, prev_ and m_, so a change to a row here must keep the ids, times, count and root hash in
// step.
class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FileName uses local dates, so the zone is fixed here; tzset makes the C library take up the
    // new TZ value.
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    prev_ = journalintegrity::GenesisHash("77", 1);
    // prev_ keeps the genesis hash for tests that walk the chain again, while this local copy
    // moves on to each row's hash and ends as the root hash.
    std::string prev = prev_;
    for (int i = 1; i <= 3; ++i) {
      journalintegrity::Row r;
      r.event_id = i;
      r.ts_ms = 1000 * i;
      r.controller_serial = "77";
      // Row 2 carries characters that JSON encoders escape in different ways (angle brackets,
      // ampersand, quotes, Cyrillic, tab), so an image that was re-encoded on its way through the
      // file would differ from the original bytes.
      r.summary = i == 2 ? "<&> \"кавычки\" \t" : "s";
      r.context_json = R"({ "a" : 1.50 })";
      auto img = journalintegrity::CanonicalImage(r);
      ASSERT_TRUE(img.ok());
      const std::string hash = journalintegrity::ChainStep(prev, *img);
      Line l{*img, hash, {}};
      // The second mark has no author or time, to show that empty members are left out of the row
      // line.
      if (i == 3) l.marks = {{"important", "admin", "2026-12-16T10:00:00Z"}, {"x", "", ""}};
      lines_.push_back(l);
      prev = hash;
    }
    // format, created_at and app_version stay empty: the writer is expected to fill the first two
    // and to omit the third.
    m_.controller_serial = "77";
    m_.segment_id = 4;
    m_.from_event_id = 1;
    m_.to_event_id = 3;
    m_.from_ts_ms = 1000;
    m_.to_ts_ms = 3000;
    m_.count = 3;
    m_.prev_segment_root = prev_;
    m_.root_hash = prev;
    m_.hash_v = 1;
    m_.schema_version = kSchemaVersion;
  }
  // Writes the first `lines` fixture rows, at most three. A failed append returns at once; a count
  // mismatch shows up in Bytes. The spaces around the secret reference should be trimmed in the
  // manifest.
  Result<std::string> Write(const std::string& password, Manifest m, size_t lines = 3) {
    Writer w(password, " pwd.ref ", std::move(m));
    for (size_t i = 0; i < lines; ++i) ACS_RETURN_IF_ERROR(w.AppendLine(lines_[i]));
    return w.Bytes();
  }
  std::string prev_;
  std::vector<Line> lines_;
  Manifest m_;
};

TEST_F(FormatTest, PlainFileIsGzipOfManifestAndLines) {
  for (const std::string password : {"", "   "}) {
    auto bytes = Write(password, m_);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    const std::string content = Inflate(*bytes);
    // The manifest line, then one line per row, each ended by a line feed.
    std::vector<std::string> text_lines;
    size_t pos = 0;
    while (pos < content.size()) {
      size_t lf = content.find('\n', pos);
      // Content that does not end in a line feed fails here, since its last piece has no
      // terminator.
      ASSERT_NE(lf, std::string::npos);
      text_lines.push_back(content.substr(pos, lf - pos));
      pos = lf + 1;
    }
    ASSERT_EQ(text_lines.size(), 4u);
    auto manifest = json::Parse(text_lines[0]);
    ASSERT_TRUE(manifest.ok());
    EXPECT_EQ((*manifest)["format"], "vlx-journal-archive.v1");
    EXPECT_FALSE(manifest->contains("encryption"));
    EXPECT_FALSE(manifest->contains("appVersion"));
    // The writer picks the creation time, so the test can compare just the length: 20 characters,
    // whole seconds in UTC.
    EXPECT_EQ((*manifest)["createdAt"].get<std::string>().size(),
              std::string("2026-12-16T10:00:00Z").size());
    // Each row line embeds the image byte for byte; its hash chains on the one before.
    std::string prev = prev_;
    for (size_t i = 0; i < 3; ++i) {
      // rfind with position 0 is a prefix test; the third line goes on with its marks after the
      // hash.
      EXPECT_EQ(
          text_lines[i + 1].rfind(
              "{\"image\":" + lines_[i].image + ",\"rowHash\":\"" + lines_[i].row_hash + "\"", 0),
          0u);
      EXPECT_EQ(journalintegrity::ChainStep(prev, lines_[i].image), lines_[i].row_hash);
      prev = lines_[i].row_hash;
    }
    // Compares through to the end of the line, so an extra member after the marks would fail too.
    EXPECT_EQ(
        text_lines[3].substr(text_lines[3].find(",\"marks\":")),
        R"(,"marks":[{"tag":"important","createdBy":"admin","createdAt":"2026-12-16T10:00:00Z"},{"tag":"x"}]})");

    auto read = ReadBytes(*bytes, "");
    ASSERT_TRUE(read.ok()) << read.status().message();
    ASSERT_EQ(read->lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(read->lines[i].image, lines_[i].image);
      EXPECT_EQ(read->lines[i].row_hash, lines_[i].row_hash);
    }
    EXPECT_EQ(read->lines[2].marks.size(), 2u);
    EXPECT_EQ(read->manifest.root_hash, m_.root_hash);
    // Encoding the parsed manifest again must give the stored line byte for byte, which shows that
    // reading lost or changed no member.
    EXPECT_EQ(ManifestJSON(read->manifest), text_lines[0]);
  }
}

TEST_F(FormatTest, EncryptedFileKeepsManifestInClearAndAuthenticatesIt) {
  auto bytes = Write(" secret ", m_);
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  auto manifest = ReadManifestBytes(*bytes);
  ASSERT_TRUE(manifest.ok()) << manifest.status().message();
  ASSERT_TRUE(manifest->encryption.has_value());
  EXPECT_EQ(manifest->encryption->cipher, "aes-256-gcm");
  EXPECT_EQ(manifest->encryption->kdf.name, "argon2id");
  // Hexadecimal doubles the length: 32 characters are a 16-byte salt, and the 24 of the nonce are
  // 12 bytes, the usual GCM size.
  EXPECT_EQ(manifest->encryption->kdf.salt.size(), 32u);
  EXPECT_EQ(manifest->encryption->nonce.size(), 24u);
  EXPECT_EQ(manifest->encryption->password_secret_ref, "pwd.ref");
  EXPECT_EQ(manifest->encryption->kdf.memory_kib, 65536u);

  auto read = ReadBytes(*bytes, " secret ");
  ASSERT_TRUE(read.ok()) << read.status().message();
  ASSERT_EQ(read->lines.size(), 3u);
  EXPECT_EQ(read->lines[1].image, lines_[1].image);

  // The first line feed ends the clear manifest, so the box starts at lf + 1 and lf + 5 lies
  // inside the ciphertext.
  const size_t lf = bytes->find('\n');
  std::string changed_serial = *bytes;
  // The replaced text is 23 characters long and the new one equally so; the JSON stays valid and
  // the refusal must come from the authentication of the manifest bytes.
  changed_serial.replace(changed_serial.find("\"controllerSerial\":\"77\""), 23,
                         "\"controllerSerial\":\"78\"");
  std::string changed_box = *bytes;
  changed_box[lf + 5] ^= 1;
  std::string hostile_kdf = *bytes;
  // 99999999 KiB is about 95 GiB, far over the 262144 KiB limit. The bounds error, not the
  // password error, shows that the parameters are checked before any key is derived.
  hostile_kdf.replace(hostile_kdf.find("\"memoryKiB\":65536"), 17, "\"memoryKiB\":99999999");
  struct Case {
    std::string name, bytes, password, error;
  };
  // A wrong password and changed bytes share one message, because a failed GCM tag does not tell
  // them apart.
  const Case cases[] = {
      {"without the surrounding spaces", *bytes, "secret",
       "journalarchive: invalid password or corrupted archive"},
      {"empty password", *bytes, "", "journalarchive: password required for encrypted archive"},
      {"changed manifest", changed_serial, " secret ",
       "journalarchive: invalid password or corrupted archive"},
      {"changed box", changed_box, " secret ",
       "journalarchive: invalid password or corrupted archive"},
      {"huge key derivation cost", hostile_kdf, " secret ",
       "journalarchive: kdf parameters out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadBytes(c.bytes, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
  // The changed manifest itself still reads.
  auto changed = ReadManifestBytes(changed_serial);
  ASSERT_TRUE(changed.ok());
  // Reading the manifest alone involves no password and no tag check, so the altered serial comes
  // back, while ReadBytes refuses the same bytes above.
  EXPECT_EQ(changed->controller_serial, "78");

  // Fresh salt and nonce for every file.
  auto again = Write(" secret ", m_);
  ASSERT_TRUE(again.ok());
  auto m2 = ReadManifestBytes(*again);
  ASSERT_TRUE(m2.ok());
  // Both files use the same password, so the random salt must give each its own key; repeating a
  // nonce under one key would break GCM.
  EXPECT_NE(m2->encryption->kdf.salt, manifest->encryption->kdf.salt);
  EXPECT_NE(m2->encryption->nonce, manifest->encryption->nonce);
}

TEST_F(FormatTest, WriterAndReaderRefusals) {
  // Fewer lines than the count: refused unless the segment is recorded as compromised.
  auto short_file = Write("", m_, 2);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.status().message(), "journalarchive: wrote 2 lines, manifest count 3");
  Manifest compromised = m_;
  // Names event 2 as the first bad one, with one bad row. The record lifts the count check in the
  // writer, and the reader accepts two lines against a count of 3.
  compromised.compromised = Compromise{2, 1, "row hash mismatch", ""};
  auto kept = Write("", compromised, 2);
  ASSERT_TRUE(kept.ok()) << kept.status().message();
  auto read = ReadBytes(*kept, "");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->manifest.compromised.has_value());
  EXPECT_EQ(read->manifest.compromised->first_event_id, 2);
  EXPECT_EQ(read->lines.size(), 2u);

  Writer w("", "", m_);
  EXPECT_EQ(w.AppendLine(Line{}).message(), "journalarchive: empty image");

  // No Writer runs for these hand-built files, so format and creation time are set here.
  const std::string manifest = ManifestJSON([&] {
    Manifest m = m_;
    m.format = kFormat;
    m.created_at = "2026-12-16T10:00:00Z";
    return m;
  }());
  std::string later = manifest;
  later.replace(later.find("archive.v1"), 10, "archive.v2");
  const std::string row =
      "{\"image\":" + lines_[0].image + ",\"rowHash\":\"" + lines_[0].row_hash + "\"}";
  // An empty error marks a case that must be read; `lines` is checked for that case alone.
  struct Case {
    std::string name, bytes, error;
    size_t lines;
  };
  // The first case also shows that the last row needs no line feed and that the reader accepts two
  // rows under a count of 3. The oversized line is 16777218 bytes, still within the content bound
  // for three rows (16842752), so the line limit is what refuses it.
  const Case cases[] = {
      {"blank lines and CR are skipped", Deflate(manifest + "\n\n  \n" + row + "\r\n\n" + row), "",
       2},
      {"later format", Deflate(later + "\n"),
       "journalarchive: unsupported format \"vlx-journal-archive.v2\"", 0},
      {"not gzip, no line feed", "plain text", "journalarchive: missing manifest line", 0},
      {"bad row line", Deflate(manifest + "\n{\"image\":1}\n"),
       "journalarchive: bad event line: member image is not an object", 0},
      {"line over 16 MiB", Deflate(manifest + "\n" + std::string(kMaxLineBytes + 1, ' ') + "x\n"),
       "journalarchive: bad event line: line longer than 16777216 bytes", 0},
      {"truncated stream", Deflate(manifest + "\n" + row).substr(0, 40),
       "journalarchive: gzip: unexpected end of stream", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadBytes(c.bytes, "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->lines.size(), c.lines);
      EXPECT_EQ(r->lines[0].image, lines_[0].image);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  // Decompression stops at the bound.
  auto bomb = Gunzip(Deflate(std::string(1 << 20, 'a')), 1000);
  // A megabyte of one letter compresses to a tiny input, so the limit has to be applied to the
  // output as it grows.
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.status().message(), "journalarchive: decompressed content exceeds 1000 bytes");

  // A file inflates to at most what the rows of its manifest take: 16 KiB a row on average, with
  // room for the manifest and one line of the longest kind. Blank lines beyond that (small once
  // compressed) are refused before the rest is read, in a plain and in an encrypted file.
  EXPECT_EQ(ContentBound(3), kMaxLineBytes + 4 * kMaxAverageRowBytes);
  // A negative count is treated as zero rows: 16 MiB plus one 16 KiB share for the manifest.
  EXPECT_EQ(ContentBound(-5), kMaxLineBytes + kMaxAverageRowBytes);
  // 2^50 rows times 2^14 bytes is 2^64, which wraps to 0 in 64 bits; the cap must hold without
  // relying on that product.
  EXPECT_EQ(ContentBound(int64_t(1) << 50), kMaxContentBytes);
  // The padding alone equals the bound, so the manifest and rows in front of it push the content
  // over.
  const std::string padding(ContentBound(3), '\n');
  const std::string rows = row + "\n" + row + "\n" + row + "\n";
  auto fits = ReadBytes(Deflate(manifest + "\n" + rows + std::string(1 << 20, '\n')), "");
  ASSERT_TRUE(fits.ok()) << fits.status().message();
  EXPECT_EQ(fits->lines.size(), 3u);
  const std::string too_big =
      "journalarchive: decompressed content exceeds " + std::to_string(ContentBound(3)) + " bytes";
  auto inflated = ReadBytes(Deflate(manifest + "\n" + rows + padding), "");
  ASSERT_FALSE(inflated.ok());
  EXPECT_EQ(inflated.status().message(), too_big);
  // An encrypted file of a compromised segment (the writer takes any number of lines for it) whose
  // lines far outnumber its count.
  Manifest few = m_;
  few.compromised = Compromise{1, 1, "x", ""};
  Writer many(" pass ", "", few);
  // Stops once the images alone add up to the bound; the JSON around them takes the content past
  // it, while the manifest still counts three rows.
  for (size_t n = 0; n * lines_[0].image.size() < ContentBound(3); ++n)
    ASSERT_TRUE(many.AppendLine(lines_[0]).ok());
  auto sealed = many.Bytes();
  ASSERT_TRUE(sealed.ok()) << sealed.status().message();
  // The password is right, so the refusal comes from the decompressed size and not from the tag.
  auto enc_inflated = ReadBytes(*sealed, " pass ");
  ASSERT_FALSE(enc_inflated.ok());
  EXPECT_EQ(enc_inflated.status().message(), too_big);
}

TEST_F(FormatTest, FileNames) {
  // 2026-03-01 00:30 and 2026-03-02 23:59 in Moscow (UTC+3): the local dates, not the UTC ones.
  const int64_t first = 1772314200000;
  // The first time is still 28 February, 21:30, in UTC, so a name built from UTC dates would begin
  // with 20260228 and fail.
  const int64_t last = 1772485140000;
  EXPECT_EQ(FileName("77", 42, first, last, true),
            "journal-77-seg-42-20260301-20260302.jsonl.gz.enc");
  EXPECT_EQ(FileName("77", 42, first, last, false), "journal-77-seg-42-20260301-20260302.jsonl.gz");
  // Trimming comes before replacing, so the outer spaces leave no underscores.
  EXPECT_EQ(SanitizeSerial(" A/B c "), "A_B_c");
  EXPECT_EQ(SanitizeSerial("   "), "unknown");
  // The Cyrillic letter takes two bytes in UTF-8 but gives one underscore; in the next check a
  // stray byte that is not valid UTF-8 also gives one.
  EXPECT_EQ(SanitizeSerial("Ж1"), "_1");
  EXPECT_EQ(SanitizeSerial("a\xff-b_"), "a_-b_");
}

}  // namespace
}  // namespace acs::journalarchive
