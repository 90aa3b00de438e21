// Fuzz target of the OSDP frame decoders: a byte stream from the bus goes through the frame
// scanner, every frame it cuts out through the frame decoder and every payload parser, and the
// same bytes through the raw packet extractor of the bus tools. None may crash, read out of
// bounds or stop consuming.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "osdp/codec/codec.h"

namespace {

void ParsePayloads(std::span<const uint8_t> p) {
  using namespace acs::osdp::codec;
  (void)ParsePdId(p);
  (void)ParseCaps(p);
  (void)ParseOutputs(p);
  (void)ParseLeds(p);
  (void)ParseBuzzer(p);
  (void)ParseText(p);
  (void)ParseCom(p);
  (void)ParseKeySet(p);
  (void)ParseMfg(p);
  (void)ParseFileFragment(p);
  (void)ParseFtStatus(p);
  (void)ParseRaw(p);
  (void)ParseKeypad(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace acs::osdp::codec;
  const std::span<const uint8_t> input(data, size);
  ParsePayloads(input);
  if (auto f = DecodeFrame(input); f.ok()) ParsePayloads(f->data);

  // The stream arrives in pieces of varying size, as reads from a serial line do.
  FrameScanner scanner;
  size_t at = 0;
  size_t steps = 0;
  while (at < size) {
    size_t n = std::min<size_t>(size - at, 1 + data[at] % 64);
    scanner.Append(input.subspan(at, n));
    at += n;
    for (;;) {
      if (++steps > 4 * size + 16) std::abort();  // the scanner must always make progress
      FrameScanner::Out out = scanner.Next();
      if (out.step == FrameScanner::Step::kNeedMore) break;
      if (out.step != FrameScanner::Step::kFrame) continue;
      auto frame = DecodeFrame(out.frame);
      if (!frame.ok()) continue;
      (void)CommandName(frame->code);
      (void)ReplyName(frame->code);
      ParsePayloads(frame->data);
    }
  }
  if (scanner.buffered() > kDefaultMaxFrameLen + 64) std::abort();

  Bytes buf(data, data + size);
  for (size_t guard = 0; guard <= size + 1; ++guard) {
    ExtractResult r = TryExtractPacket(buf);
    if (r.packet) (void)PacketCodeName(&*r.packet);
    if (!r.progress) break;
  }
  return 0;
}
