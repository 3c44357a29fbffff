// Streams payload blobs, mapped read-only as the setup holds its own, through open_payload and
// read_exact in 262,144-byte chunks, and compares that with plain liblzma decoding of the same
// blob into a chunk of the same size. <blob> is the multi-block form, <single> the single-block
// form of the same files. The reader decodes with the machine's DecoderOptions; plain decoding
// uses liblzma's threaded decoder with the same thread count and memory limits, so that the two
// differ only in the reader's own work. Two more ways show what skipping saves: the reader with
// one large file selected and read and every other file skipped, and with every file skipped.
//
//   payload_bench <blob> <single> throughput [rounds]   every way in interleaved rounds; ratios
//   payload_bench <blob> <single> memory reader|reader-single|reader-one-thread|plain|none
//                                                        one run, then this process's peak memory
#include <windows.h>

#include <lzma.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "payload/container.hpp"
#include "payload/embedded.hpp"
#include "peak_memory.hpp"

namespace {

constexpr std::size_t chunk_size = 262144;

double now_seconds() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

const qora::DecoderOptions machine = qora::DecoderOptions::for_machine();
const qora::DecoderOptions one_thread{1, machine.memlimit_threading};

// Which files a run reads: all of them, none (every file skipped), or one.
enum class Pick { All, None, OneLarge };

// The file a run of Pick::OneLarge reads: the smallest of 1 MiB or more (the last file when none
// is that large), as a reinstall that finds one such file changed would.
std::size_t one_large_file(const qora::Header& header) {
  std::size_t pick = header.files.size() - 1;
  for (std::size_t i = 0; i < header.files.size(); ++i) {
    const std::uint64_t size = header.files[i].size;
    if (size >= (1u << 20) && (header.files[pick].size < (1u << 20) || size < header.files[pick].size)) pick = i;
  }
  return pick;
}

// The picked files' data through the reader, the others skipped; the number of bytes read (1
// when nothing is read), or 0 after printing a failure.
std::uint64_t run_reader(std::span<const std::uint8_t> blob, const qora::DecoderOptions& options = machine,
                         Pick pick = Pick::All) {
  auto reader = qora::open_payload(blob, options);
  if (!reader) {
    std::printf("open_payload failed: %s\n", reader.error().text.c_str());
    return 0;
  }
  const auto& files = reader->header().files;
  const std::size_t one = files.empty() ? 0 : one_large_file(reader->header());
  const std::unique_ptr<bool[]> wanted(new bool[files.size()]);
  for (std::size_t i = 0; i < files.size(); ++i) wanted[i] = pick == Pick::All || (pick == Pick::OneLarge && i == one);
  if (pick != Pick::All) reader->select(std::span<const bool>(wanted.get(), files.size()));
  std::vector<std::uint8_t> chunk(chunk_size);
  std::uint64_t total = pick == Pick::None ? 1 : 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const qora::Entry& e = files[i];
    if (!wanted[i]) {
      if (auto r = reader->skip(e.size); !r) {
        std::printf("skip failed: %s\n", r.error().text.c_str());
        return 0;
      }
      continue;
    }
    for (std::uint64_t left = e.size; left > 0;) {
      const std::size_t n = left < chunk_size ? static_cast<std::size_t>(left) : chunk_size;
      if (auto r = reader->read_exact(std::span(chunk.data(), n)); !r) {
        std::printf("read_exact failed: %s\n", r.error().text.c_str());
        return 0;
      }
      left -= n;
      total += n;
    }
  }
  return total;
}

// The whole stream through liblzma alone; the number of bytes decoded, or 0 on failure.
std::uint64_t run_plain(std::span<const std::uint8_t> blob) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_mt mt{};
  mt.threads = machine.threads;
  mt.memlimit_threading = machine.memlimit_threading;
  mt.memlimit_stop = qora::max_decoder_memory;
  if (lzma_stream_decoder_mt(&stream, &mt) != LZMA_OK) return 0;
  std::vector<std::uint8_t> chunk(chunk_size);
  stream.next_in = blob.data();
  stream.avail_in = blob.size();
  std::uint64_t total = 0;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = chunk_size;
    ret = lzma_code(&stream, LZMA_FINISH);
    total += chunk_size - stream.avail_out;
  }
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) {
    std::printf("plain decoding failed with code %d\n", static_cast<int>(ret));
    return 0;
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int throughput(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> single, int rounds) {
  enum Way { Reader, Plain, ReaderOneThread, ReaderSingle, ReaderOne, ReaderNone, Ways };
  const char* const names[Ways] = {"reader",
                                   "plain",
                                   "reader on one thread",
                                   "reader on the single-block form",
                                   "reader of one large file",
                                   "reader of no file"};
  std::vector<double> times[Ways];
  std::uint64_t bytes[Ways] = {};
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order, so that no way always meets a warmer or cooler machine.
    for (int turn = 0; turn < Ways; ++turn) {
      const Way way = static_cast<Way>(round % 2 == 0 ? turn : Ways - 1 - turn);
      const double start = now_seconds();
      std::uint64_t n = 0;
      switch (way) {
        case Reader: n = run_reader(blob); break;
        case Plain: n = run_plain(blob); break;
        case ReaderOneThread: n = run_reader(blob, one_thread); break;
        case ReaderSingle: n = run_reader(single); break;
        case ReaderOne: n = run_reader(blob, machine, Pick::OneLarge); break;
        case ReaderNone: n = run_reader(blob, machine, Pick::None); break;
        case Ways: break;
      }
      const double elapsed = now_seconds() - start;
      if (n == 0) {
        std::printf("payload: the %s way failed\n", names[way]);
        return 1;
      }
      times[way].push_back(elapsed);
      bytes[way] = n;
    }
  }
  if (bytes[Reader] != bytes[ReaderOneThread] || bytes[Reader] != bytes[ReaderSingle]) {
    std::printf("payload: the two forms hold different amounts of file data\n");
    return 1;
  }
  const auto best = [&](Way w) { return *std::min_element(times[w].begin(), times[w].end()); };
  const auto middle = [&](Way w) { return median(times[w]); };
  std::printf("payload: %llu file bytes through the reader, %llu bytes plain (12 + manifest more), %d rounds; "
              "the reader and plain decoding on %u threads, memory limit for threading %.0f MiB\n",
              static_cast<unsigned long long>(bytes[Reader]), static_cast<unsigned long long>(bytes[Plain]), rounds,
              machine.threads, static_cast<double>(machine.memlimit_threading) / 1048576);
  std::printf("payload: throughput ratio reader/plain: best %.3f, median %.3f (goal: at least 0.97)\n",
              best(Plain) / best(Reader), middle(Plain) / middle(Reader));
  std::printf("payload: time, multi-block on %u threads / the same blob on one thread: best %.3f, median %.3f\n",
              machine.threads, best(Reader) / best(ReaderOneThread), middle(Reader) / middle(ReaderOneThread));
  std::printf("payload: time, multi-block on %u threads / the single-block form: best %.3f, median %.3f\n",
              machine.threads, best(Reader) / best(ReaderSingle), middle(Reader) / middle(ReaderSingle));
  {
    auto reader = qora::open_payload(blob, machine);
    if (reader && !reader->header().files.empty()) {
      const qora::Entry& e = reader->header().files[one_large_file(reader->header())];
      std::printf("payload: time, one large file selected (%s, %llu bytes), the rest skipped / every file read: "
                  "best %.3f, median %.3f\n",
                  e.path.c_str(), static_cast<unsigned long long>(e.size), best(ReaderOne) / best(Reader),
                  middle(ReaderOne) / middle(Reader));
    }
  }
  std::printf("payload: time, no file selected, every file skipped / every file read: best %.3f, median %.3f\n",
              best(ReaderNone) / best(Reader), middle(ReaderNone) / middle(Reader));
  return 0;
}

int memory(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> single, const std::wstring& mode) {
  std::uint64_t bytes = 1;
  if (mode == L"reader") bytes = run_reader(blob);
  else if (mode == L"reader-single") bytes = run_reader(single);
  else if (mode == L"reader-one-thread") bytes = run_reader(blob, one_thread);
  else if (mode == L"plain") bytes = run_plain(blob);
  else if (mode != L"none") return 2;
  if (bytes == 0) return 1;
  return qora::bench::print_peak_memory();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 4) {
    std::fprintf(stderr, "usage: payload_bench <blob> <single-block blob> throughput [rounds] | "
                         "memory reader|reader-single|reader-one-thread|plain|none\n");
    return 2;
  }
  const std::filesystem::path path(argv[1]);
  const std::filesystem::path single_path(argv[2]);
  const std::wstring what = argv[3];
  const std::wstring arg = argc > 4 ? argv[4] : L"";
  LocalFree(argv);

  auto blob = qora::MappedBlob::open(path);
  auto single = qora::MappedBlob::open(single_path);
  if (!blob || !single) {
    std::printf("cannot map the payload: %s\n", (blob ? single.error() : blob.error()).text.c_str());
    return 1;
  }
  if (what == L"throughput") return throughput(blob->bytes(), single->bytes(), arg.empty() ? 5 : std::stoi(arg));
  if (what == L"memory") return memory(blob->bytes(), single->bytes(), arg);
  return 2;
}
