// Object files: writing and reading one message of 1 KB and 1 MB as an object file image and
// as a file on disk, beside protobuf's own SerializeToString / ParseFromArray of the same
// message (the reference), also both in turns within one loop for their ratio; and the latency of reading the first against the 100,000th item
// of a collection file through the item-offset cache.
#include "File/CollectionFileCache.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/TypedStorableObjectBase.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
using namespace Calliven;
using VellProtocolMessage::ObjectInfo;

ObjectInfo MakeMessage(size_t bytes)
{
    ObjectInfo info;
    info.set_name("Benchmark");
    info.set_note(std::string(bytes, 'n'));
    return info;
}

const std::string& GetFolder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/object-file-benchmark-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return folder;
}

// The reference: protobuf's own serialization and parsing of the message.
void ProtobufRoundTrip(const ObjectInfo& message)
{
    std::string bytes;
    message.SerializeToString(&bytes);
    ObjectInfo read;
    benchmark::DoNotOptimize(read.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
}

// The same message written as an object file image in memory and read back.
void ObjectFileRoundTrip(const ObjectInfo& message)
{
    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        StorableObjectBase::WriteToStreamStatic(output, message, "ObjectInfo", 0, nullptr);
        output.Close();
    }
    CodedStreamInput input;
    input.OpenBuffer(image);
    ObjectInfo read;
    benchmark::DoNotOptimize(StorableObjectBase::ReadFromStreamStatic(input, read, "ObjectInfo", 0, nullptr));
}

void ProtobufSerializeAndParse(benchmark::State& state)
{
    const ObjectInfo message = MakeMessage(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        ProtobufRoundTrip(message);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(ProtobufSerializeAndParse)->Arg(1024)->Arg(1 << 20);

void ObjectFileImageWriteAndRead(benchmark::State& state)
{
    const ObjectInfo message = MakeMessage(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        ObjectFileRoundTrip(message);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(ObjectFileImageWriteAndRead)->Arg(1024)->Arg(1 << 20);

// Both round trips in turns within one loop, so a busy machine slows both alike; the
// counter "ratio" is the object file's time over protobuf's.
void ObjectFileAgainstProtobuf(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const ObjectInfo message = MakeMessage(static_cast<size_t>(state.range(0)));
    Clock::duration ours{};
    Clock::duration theirs{};
    bool oursFirst = false;
    for (auto _ : state)
    {
        oursFirst = !oursFirst;
        const auto start = Clock::now();
        oursFirst ? ObjectFileRoundTrip(message) : ProtobufRoundTrip(message);
        const auto middle = Clock::now();
        oursFirst ? ProtobufRoundTrip(message) : ObjectFileRoundTrip(message);
        const auto end = Clock::now();
        ours += oursFirst ? middle - start : end - middle;
        theirs += oursFirst ? end - middle : middle - start;
    }
    state.counters["ratio"] = theirs.count() > 0 ? double(ours.count()) / double(theirs.count()) : 0.0;
}
BENCHMARK(ObjectFileAgainstProtobuf)->Arg(1024)->Arg(1 << 20);

// Includes the write beside the target, fsync and rename that keep the old file on failure.
void ObjectFileOnDiskWriteAndRead(benchmark::State& state)
{
    const ObjectInfo message = MakeMessage(static_cast<size_t>(state.range(0)));
    const std::string path = GetFolder() + "/object.vell";
    for (auto _ : state)
    {
        StorableObjectBase::WriteToFileStatic(path, message, "ObjectInfo", 0, nullptr, false);
        ObjectInfo read;
        benchmark::DoNotOptimize(StorableObjectBase::ReadFromFileStatic(path, read, "ObjectInfo", 0, nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(ObjectFileOnDiskWriteAndRead)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

class StoredInfo : public TypedStorableObjectBase<ObjectInfo>
{
public:
    void Store(ObjectInfo& message) const override { message = mInfo; }
    void Recall(const ObjectInfo& message) override { mInfo = message; }
    ObjectInfo mInfo;
};

const std::string& GetCollectionPath()
{
    static const std::string path = [] {
        const int count = 100000;
        const std::string file = GetFolder() + "/collection.vell";
        FileHeader header;
        header.AddPayload("ObjectInfo", 0, count);
        CodedStreamOutput output;
        output.DoOpen(file, 0, true, false);
        header.Write(output);
        for (int i = 0; i < count; ++i)
        {
            ObjectInfo info;
            info.set_name("Item " + std::to_string(i));
            info.set_index_in_collection(static_cast<unsigned>(i));
            output.WriteSizedMessage(info);
        }
        output.Close();
        return file;
    }();
    return path;
}

// Argument: the item index. The cache is built before timing starts.
void CollectionItemRead(benchmark::State& state)
{
    const std::string& path = GetCollectionPath();
    StoredInfo object;
    object.ReadFromCollectionFile(path, 0, 0, nullptr);
    const int item = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(object.ReadFromCollectionFile(path, 0, item, nullptr));
    if (object.mInfo.index_in_collection() != static_cast<unsigned>(item))
        state.SkipWithError("read the wrong item");
}
BENCHMARK(CollectionItemRead)->Arg(0)->Arg(99999);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The files written above live in a folder of their own.
    const std::string& folder = GetFolder();
    if (folder != "/tmp")
    {
        ::unlink((folder + "/object.vell").c_str());
        ::unlink((folder + "/collection.vell").c_str());
        ::rmdir(folder.c_str());
    }
    return 0;
}
