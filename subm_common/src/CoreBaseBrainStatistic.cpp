// The brain's own health figures: the statistic nodes it publishes and the handlers that fill
// them once a second and once a minute.

#include <array>

#include "CoreBaseBrain.h"
#include "debuglog/IDebugLog.h"
#include "stats/HardwareStatistics.h"
#include "stats/StatisticCollector.h"
#include "stats/Statistics.h"

namespace Core {

namespace {

// Holds bare pointers and frees nothing; the table below fills them with string literals, which
// live as long as the program.
struct BrainStatisticNode {
    const wchar_t* Path;
    const wchar_t* Caption;
};

// Each parent stands before its children, as Core, Core/CPU, Core/CPU/min; keep that order when
// adding rows. The size must be changed with the rows: too many do not compile, while too few
// leave null pointers at the end, from which InitStatistic would build a string. The handlers
// below fill only Core nodes; the RtpMixer rows are just created here.
constexpr std::array<BrainStatisticNode, 42> kBrainStatisticNodes{{
    {L"Core", L"Общая статистика"},
    {L"Core/CPU", L"Загрузка процессора"},
    {L"Core/CPU/min", L"Минимальная (%)"},
    {L"Core/CPU/avg", L"Средняя (%)"},
    {L"Core/CPU/max", L"Максимальная (%)"},
    {L"Core/Memory", L"Память"},
    {L"Core/Memory/shared", L"Разделяемая (kB)"},
    {L"Core/Memory/private", L"Приватная (kB)"},
    {L"Core/Memory/total", L"Общая (kB)"},
    {L"Core/EventProcessingTime", L"Очередь событий"},
    {L"Core/EventProcessingTime/steps", L"Количество событий"},
    {L"Core/EventProcessingTime/max", L"Максимальная длительность обработки события (мс)"},
    {L"Core/EventProcessingTime/avg", L"Средняя длительность обработки события (мс)"},
    {L"Core/EventProcessingTime/min", L"Минимальная длительность обработки события (мс)"},
    {L"Core/EventProcessingTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer", L"Статистика микшера"},
    {L"RtpMixer/TotalTime", L"Общее время работы"},
    {L"RtpMixer/TotalTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/TotalTime/max", L"Максимальная длительность обработки (мкс)"},
    {L"RtpMixer/TotalTime/avg", L"Средняя длительность обработки (мкс)"},
    {L"RtpMixer/TotalTime/min", L"Минимальная длительность обработки (мкс)"},
    {L"RtpMixer/TotalTime/sum", L"Общее время работы (мкс)"},
    {L"RtpMixer/TotalTime/whole", L"Общее время измерения (мкс)"},
    {L"RtpMixer/TotalTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer/RtpXchgTime", L"Прием-передача с обработкой аудио"},
    {L"RtpMixer/RtpXchgTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/RtpXchgTime/max", L"Максимальная длительность обработки (мкс)"},
    {L"RtpMixer/RtpXchgTime/avg", L"Средняя длительность обработки (мкс)"},
    {L"RtpMixer/RtpXchgTime/min", L"Минимальная длительность обработки (мкс)"},
    {L"RtpMixer/RtpXchgTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer/MixingTime", L"Время микширования"},
    {L"RtpMixer/MixingTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/MixingTime/max", L"Максимальная длительность обработки (мкс)"},
    {L"RtpMixer/MixingTime/avg", L"Средняя длительность обработки (мкс)"},
    {L"RtpMixer/MixingTime/min", L"Минимальная длительность обработки (мкс)"},
    {L"RtpMixer/MixingTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer/WaitTime", L"Время ожидания"},
    {L"RtpMixer/WaitTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/WaitTime/max", L"Максимальная длительность ожидания (мкс)"},
    {L"RtpMixer/WaitTime/avg", L"Средняя длительность ожидания (мкс)"},
    {L"RtpMixer/WaitTime/min", L"Минимальная длительность ожидания (мкс)"},
    {L"RtpMixer/WaitTime/ratio", L"Загрузка (%)"},
}};

}  // namespace

void BaseBrain::InitStatistic() {
    for (const BrainStatisticNode& node : kBrainStatisticNodes)
        _statisticCollector->AddNode(node.Path, std::wstring(node.Caption));
}

// The path is split at the slash, so Core/CPU/min leads through Core and CPU to min, where the
// number goes under "val". Paths passed in must be spelled as in the table to reach the node that
// has the caption. The collector is marked changed after the write, once per value.
void BaseBrain::_SetStatisticValue(const wchar_t* path, unsigned long value) {
    _statisticCollector->At(path, L'/')[L"val"] = value;
    _statisticCollector->MarkChanged();
}

void BaseBrain::_ReportEventStatistic() {
    // Reading resets: each report covers the minute since the previous one.
    const DurStatData data = _brainEventsStatistic->GetStatData(true);
    _SetStatisticValue(L"Core/EventProcessingTime/steps", static_cast<unsigned long>(data.Steps));
    _SetStatisticValue(L"Core/EventProcessingTime/max", static_cast<unsigned long>(data.Max));
    _SetStatisticValue(L"Core/EventProcessingTime/avg", static_cast<unsigned long>(data.Avg));
    // A negative minimum is published as 0, since the cast to an unsigned type could turn -1 into
    // a huge number.
    _SetStatisticValue(L"Core/EventProcessingTime/min", static_cast<unsigned long>(data.Min < 0 ? 0 : data.Min));
    // The ratio is a fraction and the node shows whole percent; the cast cuts off the rest, so
    // 0.257 becomes 25.7 and is shown as 25.
    _SetStatisticValue(L"Core/EventProcessingTime/ratio", static_cast<unsigned long>(data.Ratio * 100.0));
    // Logs the same snapshot that was published; a second reading would find the counters already
    // reset.
    data.ToLog();
}

// The order matters: the CPU record and the three CPU values are taken before the counting
// restarts, the memory and handle figures after they are refreshed. Without a debug log the values
// are still published and just the records are left out.
void BaseBrain::_ReportCpuAndMemory() {
    if (_debugLog)
        _debugLog->LogRecord(_hardware->GetCpuLogRecord());
    _SetStatisticValue(L"Core/CPU/min", static_cast<unsigned long>(_hardware->MinCpu()));
    _SetStatisticValue(L"Core/CPU/avg", static_cast<unsigned long>(_hardware->AverageCpu()));
    _SetStatisticValue(L"Core/CPU/max", static_cast<unsigned long>(_hardware->MaxCpu()));
    // Has to stay below the CPU reads above, which report the period that ends here; the next
    // report covers the time from this call on.
    _hardware->RestartCounting();
    // These two refresh the readings first, so that the log records and the memory values below
    // come from the same measurement.
    _hardware->CalculateMem();
    _hardware->ReadHandles();
    if (_debugLog) {
        _debugLog->LogRecord(_hardware->GetMemoryLogRecord());
        _debugLog->LogRecord(_hardware->GetHandlesLogRecord());
    }
    _SetStatisticValue(L"Core/Memory/shared", _hardware->CurrentSharedMemory());
    _SetStatisticValue(L"Core/Memory/private", _hardware->CurrentPrivateMemory());
    _SetStatisticValue(L"Core/Memory/total", _hardware->CurrentTotalMemory());
}

}  // namespace Core
