// The known-callers list with many callers: opening it, a click on the "Name" header,
// beside the plain sort of the same names with the same comparison (the least the click
// can cost), measured in the same run; Delete of many selected rows; and the heap the open
// list holds, beside the bytes of the rows' own texts.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <QApplication>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QTreeWidget>

#include "settings/callers_dialog.h"

namespace {

using orvelin::settings::TCallerDlg;

// A hive of `count` callers with names in no particular order.
void writeHive(int count) {
    static std::string path;
    if (path.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "caller-list-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern + "/orvelin.reg";
        setenv("ORVELIN_REGISTRY", path.c_str(), 1);
    }
    std::ofstream out(path, std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\n\n";
    for (int i = 0; i < count; ++i) {
        char key[160];
        std::snprintf(key, sizeof key,
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN\\Callers\\0%09d]\n\"Name\"=\"Caller %05d\"\n"
                      "\"Reject\"=dword:%08x\n\n",
                      i, (i * 7919) % count, 0x10000000u * unsigned(i % 6));
        out << key;
    }
}

std::vector<QString> names(int count) {
    std::vector<QString> out;
    for (int i = 0; i < count; ++i) out.push_back(QString("Caller %1").arg((i * 7919) % count, 5, 10, QChar('0')));
    return out;
}

void BM_Open(benchmark::State& state) {
    writeHive(int(state.range(0)));
    for (auto _ : state) {
        TCallerDlg dialog(nullptr);
        benchmark::DoNotOptimize(dialog.list());
    }
}

void BM_NameClick(benchmark::State& state) {
    writeHive(int(state.range(0)));
    TCallerDlg dialog(nullptr);
    if (dialog.list()->topLevelItemCount() != state.range(0)) state.SkipWithError("callers missing");
    for (auto _ : state) dialog.LvnColumnClick(TCallerDlg::NameColumn);  // flips each time after the first
}

void BM_PlainSort(benchmark::State& state) {
    const std::vector<QString> base = names(int(state.range(0)));
    for (auto _ : state) {
        std::vector<QString> v = base;
        std::stable_sort(v.begin(), v.end(), [](const QString& a, const QString& b) {
            return QString::localeAwareCompare(a, b) < 0;
        });
        benchmark::DoNotOptimize(v.data());
    }
}

// Delete of `selected` rows spread evenly over a list of `callers`; the hive is written
// afresh for every round, outside the time.
void BM_Delete(benchmark::State& state) {
    const int callers = int(state.range(0));
    const int selected = int(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        writeHive(callers);
        TCallerDlg dialog(nullptr);
        QTreeWidget* list = dialog.list();
        if (list->topLevelItemCount() != callers) state.SkipWithError("callers missing");
        const int step = callers / selected;
        for (int i = 0; i < selected; ++i) list->topLevelItem(i * step)->setSelected(true);
        state.ResumeTiming();
        dialog.CmDelete();
        state.PauseTiming();
        if (list->topLevelItemCount() != callers - selected) state.SkipWithError("rows left");
        state.ResumeTiming();
    }
}

// The heap an open list holds, against the bytes of its rows' texts (UTF-16, as the list
// keeps them).
void BM_Memory(benchmark::State& state) {
    writeHive(int(state.range(0)));
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        TCallerDlg dialog(nullptr);
        const std::size_t held = mallinfo2().uordblks - before;
        std::size_t texts = 0;
        QTreeWidget* list = dialog.list();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            for (int c = 0; c < list->columnCount(); ++c) {
                texts += std::size_t(list->topLevelItem(i)->text(c).size()) * 2;
            }
        }
        state.counters["heapMB"] = double(held) / (1024 * 1024);
        state.counters["textsMB"] = double(texts) / (1024 * 1024);
    }
}

BENCHMARK(BM_Delete)->Args({20000, 200})->Args({3000, 3000})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameClick)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSort)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
