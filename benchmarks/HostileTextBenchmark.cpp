// Texts from outside made to cost work: the version comparison of megabyte-long versions, the
// product list with 100,000 versions, with 1.4 million attributes in one entry and with long
// versions shared by 50,000 products, a tag with 80,000 attributes for the outside XML reader,
// and an update feed nested 40,000 deep. Each is handled (parsed, compared, refused) once per
// iteration. Goals (scripts/run-benchmarks.sh): each refusal and comparison within 1 s, each of
// the two whole lists parsed within 2 s; the faults these inputs once found took seconds to
// minutes.
#include "RepeatedText.h"
#include "Network/OutsideXmlReader.h"
#include "Network/VersionNumber.h"
#include "ProjectConfig.h"
#include "Restore/ProductVersionInfo.h"
#include "VersionChecker.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
using Calliven::Benchmarks::RepeatedText;

using Calliven::Common::OutsideXmlReader;
using Calliven::Common::ProductVersionInfo;
using Calliven::Common::VersionChecker;
using Calliven::Common::VersionNumber;

std::string Entry(const std::string& attributes)
{
    return "<UsbBootVersionInfo " + attributes + "/>";
}

std::string ProductList(const std::string& entries)
{
    return "<?xml version=\"1.0\"?><ProductVersionInfo>" + entries + "</ProductVersionInfo>";
}

const std::string kComplete = "architecture=\"arm64\" url=\"https://h/x.zip\"";

void BM_CompareMegabyteVersions(benchmark::State& state)
{
    const juce::String digits(std::string(1 << 20, '9'));
    const juce::String zeros("1" + RepeatedText(".0", 1 << 19));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(VersionNumber::Compare(digits, "1"));
        benchmark::DoNotOptimize(VersionNumber::Compare(zeros, "1"));
    }
}
BENCHMARK(BM_CompareMegabyteVersions)->Unit(benchmark::kMillisecond);

void ParseProductList(benchmark::State& state, const std::string& document)
{
    for (auto _ : state)
    {
        ProductVersionInfo::ProductMap products;
        benchmark::DoNotOptimize(
            ProductVersionInfo::ParseDocument(document, "ProductVersionInfo", "UsbBootVersionInfo", products));
    }
}

void BM_ProductListOf100000Versions(benchmark::State& state)
{
    std::string entries;
    for (int i = 0; i < 100000; ++i)
        entries += Entry("product=\"P\" version=\"1." + std::to_string(i) + "\" " + kComplete);
    ParseProductList(state, ProductList(entries));
}
BENCHMARK(BM_ProductListOf100000Versions)->Unit(benchmark::kMillisecond);

void BM_ProductListEntryWithMillionsOfAttributes(benchmark::State& state)
{
    std::string attributes;
    for (int i = 0; i < 1400000; ++i)
    {
        attributes += ' ';
        for (int n = i, letter = 0; letter < 4; ++letter, n /= 52)
            attributes += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 52];
        attributes += "=''";
    }
    ParseProductList(state, ProductList(Entry("product=\"P\" version=\"1\" " + kComplete + attributes)));
}
BENCHMARK(BM_ProductListEntryWithMillionsOfAttributes)->Unit(benchmark::kMillisecond);

void BM_ProductListLongVersionsOf50000Products(benchmark::State& state)
{
    std::string products = "p0";
    for (int i = 1; i < 50000; ++i)
        products += ",p" + std::to_string(i);
    const std::string longVersion = "1" + RepeatedText(".1", 1 << 20);
    const auto entry = [&](const std::string& version) {
        return Entry("product=\"" + products + "\" version=\"" + version + "\" " + kComplete);
    };
    ParseProductList(state, ProductList(entry(longVersion) + entry(longVersion) + entry(longVersion + ".1") + entry("1")));
}
BENCHMARK(BM_ProductListLongVersionsOf50000Products)->Unit(benchmark::kMillisecond);

void BM_OutsideXmlTagWith80000Attributes(benchmark::State& state)
{
    std::string text = "<r";
    for (int i = 0; i < 80000; ++i)
        text += " a" + std::to_string(i) + "=\"\"";
    text += "/>";
    OutsideXmlReader::Handler handler;
    for (auto _ : state)
        benchmark::DoNotOptimize(OutsideXmlReader::Parse(text.data(), text.size(), handler, {size_t(1) << 20, 32}));
}
BENCHMARK(BM_OutsideXmlTagWith80000Attributes)->Unit(benchmark::kMillisecond);

void BM_UpdateFeedNested40000Deep(benchmark::State& state)
{
    const std::string feed = "<rss><channel>" + RepeatedText("<item>", 40000);
    for (auto _ : state)
        benchmark::DoNotOptimize(VersionChecker::Evaluate(feed, "Vell Pelvana", "1.0.2", "", PELVANA_UPDATE_CATEGORY));
}
BENCHMARK(BM_UpdateFeedNested40000Deep)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
