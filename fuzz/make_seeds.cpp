// Writes the fuzzers' seed corpora: small files from the project's own media writers, and the
// captured network packets (hex files, '#' lines are comments) plus a few packets of our own.
//
//   vistrane-fuzz-seeds OUT_DIR CAPTURES_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_h264.h"
#include "media_jpeg.h"
#include "media_png.h"
#include "rdm/rdm.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace vt::media;

namespace {

// Cleared by check on the first failure and never set again: the remaining seeds are still
// written, but main ends with status 1.
bool g_ok = true;

void check(bool ok, const std::string& what, const std::string& error = {}) {
  if (ok) return;
  fprintf(stderr, "vistrane-fuzz-seeds: %s %s\n", what.c_str(), error.c_str());
  g_ok = false;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  check(bool(out), "cannot write", path.string());
}

// Lines are joined before decoding, so a byte may be split across two of them: "417" followed by
// "2" gives 0x41 0x72. Pairs are taken by position, so the digits need to follow each other
// without separators; a lone last digit is dropped.
std::vector<uint8_t> from_hex(const fs::path& path) {
  std::ifstream in(path);
  std::string line, hex;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') hex += line;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Red grows with x and green with y, so at 48 by 27 all 1296 pixels differ; the last column gets
// 47 * 255 / 48 = 249. Alpha is a checkerboard, 0 where x + y is even.
Picture gradient(int w, int h) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.fill_rect(x, y, 1, 1, Rgba{uint8_t(x * 255 / w), uint8_t(y * 255 / h), 90, uint8_t((x + y) & 1 ? 255 : 0)});
  return p;
}

// ArtDmx for Port-Address `port` with `n` slots.
std::vector<uint8_t> art_dmx(int port, int n) {
  // The opcode 0x5000 and the port go low byte first, the slot count high byte first: 512 becomes
  // 0x02 0x00. With 18 bytes before the slots, that packet has 530.
  std::vector<uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0, 14, 1, 0};
  p.push_back(uint8_t(port & 0xff));
  p.push_back(uint8_t(port >> 8));
  p.push_back(uint8_t(n >> 8));
  p.push_back(uint8_t(n & 0xff));
  for (int i = 0; i < n; ++i) p.push_back(uint8_t(i * 7));
  return p;
}

// The raw clip `in` copied into libavformat's container `format`. Result: false when it cannot.
bool remux(const std::string& in, const std::string& out, const char* format) {
  AVFormatContext* src = nullptr;
  if (avformat_open_input(&src, in.c_str(), nullptr, nullptr) < 0) return false;
  AVFormatContext* dst = nullptr;
  // From here on src is open, so a failure does not return but skips the later steps and falls
  // through to the clean-up at the end.
  bool ok = avformat_find_stream_info(src, nullptr) >= 0 && src->nb_streams == 1 &&
            avformat_alloc_output_context2(&dst, nullptr, format, out.c_str()) >= 0;
  AVStream* st = ok ? avformat_new_stream(dst, nullptr) : nullptr;
  ok = st != nullptr && avcodec_parameters_copy(st->codecpar, src->streams[0]->codecpar) >= 0;
  if (ok) {
    // The tag copied from the source belongs to its format; zero lets the muxer choose the one its
    // container needs.
    st->codecpar->codec_tag = 0;
    st->time_base = {1, 25};
    ok = avio_open(&dst->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(dst, nullptr) >= 0;
  }
  AVPacket* pkt = av_packet_alloc();
  for (int64_t n = 0; ok && pkt != nullptr && av_read_frame(src, pkt) >= 0; ++n) {
    // avformat_write_header may replace the 1/25 time base asked for above, so times are converted
    // to the one the stream has now: at 1/90000, as in MPEG-TS, frame 1 lands on 3600. Equal pts
    // and dts fit only a clip whose decoding order is its display order.
    pkt->pts = pkt->dts = av_rescale_q(n, {1, 25}, st->time_base);
    pkt->duration = av_rescale_q(1, {1, 25}, st->time_base);
    pkt->stream_index = 0;
    ok = av_interleaved_write_frame(dst, pkt) >= 0;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (ok) ok = av_write_trailer(dst) >= 0;
  // avformat_free_context does not close the output file, so this comes first. dst is still null
  // if the output context was never made.
  if (dst != nullptr && dst->pb != nullptr) avio_closep(&dst->pb);
  avformat_free_context(dst);
  avformat_close_input(&src);
  return ok;
}

// Few colours (one of them transparent), as a palette needs.
Picture blocks(int w, int h) {
  Picture p(w, h, Rgba{200, 30, 30, 255});
  p.fill_rect(0, 0, w / 2, h / 2, Rgba{0, 0, 0, 0});
  // Taking h - h / 2 covers an odd size to its edge: of 27 rows the upper part has 13 and this one
  // 14. The other two quarters keep the background.
  p.fill_rect(w / 2, h / 2, w - w / 2, h - h / 2, Rgba{30, 200, 60, 128});
  return p;
}

// RDM seeds: the first byte picks the fuzzer's path (0 raw RDM, 1 Art-Net, 2 settings file).
void write_rdm_seeds(const fs::path& dir) {
  using namespace vt::rdm;
  // The first UID is the one device() in fuzz/rdm_fuzz.cpp gives its responder; the two have to
  // stay equal for these messages to name that device.
  const Uid me{0x7FF0, 1}, desk{0x4F4C, 1};
  auto message = [&](uint8_t cc, uint16_t pid, std::vector<uint8_t> data) {
    return build(me, desk, 1, 1, 0, cc, pid, data.data(), data.size());
  };
  // Unset fields stay zero. The 8 bytes copied include the name's ending zero, and the opcode goes
  // low byte first: 0x8300 becomes 00 83. The size must be at least 12.
  auto art = [](uint16_t op, size_t size) {
    std::vector<uint8_t> b(size);
    const char id[] = "Art-Net";
    std::copy(id, id + 8, b.begin());
    b[8] = uint8_t(op), b[9] = uint8_t(op >> 8), b[11] = 14;
    return b;
  };
  const std::pair<const char*, std::vector<uint8_t>> raw[] = {
      {"device-info", message(kGet, pid::kDeviceInfo, {})},
      {"set-address", message(kSet, pid::kDmxStartAddress, {0, 100})},
      {"set-label", message(kSet, pid::kDeviceLabel, {'L', 'e', 'f', 't'})},
      {"status", message(kGet, pid::kStatusMessages, {kAdvisory})},
      {"param-description", message(kGet, pid::kParameterDescription, {0x80, 0x00})},
  };
  for (const auto& [name, m] : raw) {
    std::vector<uint8_t> seed = {0};
    // The fuzzer puts the start code in front itself, so the message's first byte is left out.
    seed.insert(seed.end(), m.begin() + 1, m.end());
    write_bytes(dir / (std::string("raw-") + name + ".bin"), seed);
    std::vector<uint8_t> a = art(0x8300, 24);
    a[12] = 1, a[23] = 1;  // RdmVer, Port-Address 1
    a.insert(a.end(), m.begin() + 1, m.end());
    // The path byte goes in last: put in earlier, it would shift the fields that are written by
    // offset.
    a.insert(a.begin(), 1);
    write_bytes(dir / (std::string("artrdm-") + name + ".bin"), a);
  }
  std::vector<uint8_t> tod = art(0x8000, 56);
  tod[23] = 1, tod[24] = 1;  // AdCount, Address
  tod.insert(tod.begin(), 1);
  write_bytes(dir / "todrequest.bin", tod);
  std::vector<uint8_t> control = art(0x8200, 24);
  control[22] = 1, control[23] = 1;  // AtcFlush, Port-Address 1
  control.insert(control.begin(), 1);
  write_bytes(dir / "todcontrol.bin", control);
  std::vector<uint8_t> address = art(0x6000, 107);
  address[12] = 0x81, address[13] = 1;
  const char name[] = "Left";
  std::copy(name, name + 4, address.begin() + 14);
  for (int i = 96; i < 104; ++i) address[size_t(i)] = 0x7F;
  // Offset 100 lies in the range 96..103 just filled, so this has to follow the loop.
  address[100] = 0x82, address[104] = 0x00, address[106] = 0x01;
  address.insert(address.begin(), 1);
  write_bytes(dir / "artaddress.bin", address);
  // The doubled backslash puts the escape \x0a into the file as four characters, not as a line
  // break, which would cut the label's line in two.
  const std::string file = "vistrane-settings 1\naddress=12\nlabel=a\\x0ab\nshort_name=x\n";
  std::vector<uint8_t> settings = {2};
  settings.insert(settings.end(), file.begin(), file.end());
  write_bytes(dir / "settings.bin", settings);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vistrane-fuzz-seeds OUT_DIR CAPTURES_DIR\n");
    return 2;
  }
  const fs::path out = argv[1], captures = argv[2];
  for (const char* d : {"artnet", "sacn", "rdm", "png", "jpeg", "h264", "http", "probe"})
    fs::create_directories(out / d);
  // Monitor request heads (the first byte is where the fuzzer cuts the stream).
  const char* const heads[] = {
      "\x20GET /api/state HTTP/1.1\r\nHost: 10.0.0.2:8080\r\nConnection: keep-alive\r\n\r\n",
      "\x10GET /api/log?after=12 HTTP/1.0\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "\x30GET /snapshot.png HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,2-3\r\nX-a: b\r\nX-a: b\r\n\r\n",
      "\x05POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"};
  for (size_t i = 0; i < std::size(heads); ++i) {
    const std::string h = heads[i];
    write_bytes(out / "http" / ("head-" + std::to_string(i) + ".txt"), std::vector<uint8_t>(h.begin(), h.end()));
  }
  // check takes it by reference, so the text a writer stores during the call is the text printed,
  // whichever argument is evaluated first.
  std::string error;

  for (const auto& e : fs::directory_iterator(captures)) {
    const std::string name = e.path().stem().string();
    // Sorting goes by file name alone: a capture without "sacn" in its stem counts as Art-Net. Two
    // with the same stem would overwrite each other.
    const bool sacn = name.find("sacn") != std::string::npos;
    write_bytes(out / (sacn ? "sacn" : "artnet") / (name + ".bin"), from_hex(e.path()));
  }
  write_bytes(out / "artnet/artdmx-512.bin", art_dmx(1, 512));
  write_bytes(out / "artnet/artdmx-odd.bin", art_dmx(1, 3));
  write_bytes(out / "artnet/artpoll.bin", {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0x06, 0});
  write_bytes(out / "artnet/artsync.bin", {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x52, 0, 14, 0, 0});
  write_rdm_seeds(out / "rdm");

  const Picture pic = gradient(48, 27);
  const std::pair<PngKind, const char*> pngs[] = {
      {PngKind::Rgba, "rgba"},   {PngKind::Rgb, "rgb"},           {PngKind::PaletteTrns, "palette-trns"},
      {PngKind::Grey, "grey"},   {PngKind::Grey4, "grey4"},       {PngKind::GreyAlpha, "grey-alpha"},
      {PngKind::Rgb16, "rgb16"}, {PngKind::RgbGamma, "rgb-gamma"}};
  // A PNG palette holds at most 256 colours and the gradient has 1296, so the palette kind gets
  // blocks instead.
  for (auto [kind, name] : pngs)
    check(write_png((out / "png" / (std::string(name) + ".png")).string(),
                    kind == PngKind::PaletteTrns ? blocks(48, 27) : pic, kind, &error),
          name, error);

  const std::pair<JpegKind, const char*> jpegs[] = {{JpegKind::Baseline, "baseline"},
                                                    {JpegKind::Progressive, "progressive"},
                                                    {JpegKind::Grey, "grey"},
                                                    {JpegKind::Cmyk, "cmyk"}};
  for (auto [kind, name] : jpegs)
    check(write_jpeg((out / "jpeg" / (std::string(name) + ".jpg")).string(), pic, 75, kind, &error), name, error);

  ClipOptions clip;
  clip.width = 64;
  clip.height = 36;
  clip.frames = 4;
  check(write_h264_clip((out / "h264/baseline.h264").string(), clip, &error), "baseline clip", error);
  clip.b_frames = 2;
  clip.frames = 6;
  check(write_h264_clip((out / "h264/b-frames.h264").string(), clip, &error), "b-frame clip", error);
  // The options carry over from clip to clip, so the B-frames have to be switched off again here;
  // the size stays 64 by 36 throughout.
  clip.b_frames = 0;
  clip.timing_info = false;
  clip.frames = 3;
  check(write_h264_clip((out / "h264/no-timing.h264").string(), clip, &error), "clip without timing", error);

  // check's probe meets all of these, and containers of a clip.
  for (const char* d : {"png", "jpeg", "h264"})
    for (const auto& e : fs::directory_iterator(out / d))
      fs::copy_file(e.path(), out / "probe" / e.path().filename(), fs::copy_options::overwrite_existing);
  const std::pair<const char*, const char*> containers[] = {
      {"mp4", "clip.mp4"}, {"mov", "clip.mov"}, {"matroska", "clip.mkv"}, {"mpegts", "clip.ts"}};
  // Needs baseline.h264 from above. remux gives no error text, so a failure prints only the file
  // name, such as "clip.mp4".
  for (auto [format, name] : containers)
    check(remux((out / "h264/baseline.h264").string(), (out / "probe" / name).string(), format), name);
  return g_ok ? 0 : 1;
}
