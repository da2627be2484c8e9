// rowdot-link [MiB [PASSES]]: the links between the hosts of a job, as the
// reference for a study across hosts. The multipliers move data only
// between rank 0 and the others: rank 0 sends each rank its rows of A in
// pieces (messages of about 256 KiB, two in flight per peer) and each rank
// sends its block of C back. So, for each host other than rank 0's (hosts
// told apart by MPI_Get_processor_name), in turn while every other rank
// waits at a barrier, rank 0 and the host's lowest rank (its peer) measure
// in each pass:
//   latency: 100 ping-pongs of 8 bytes; half the median round trip, in us;
//   out:     rank 0 sends the peer a volume as MESSAGE_BYTES messages, two
//            in flight, until the peer's acknowledgement: volume / seconds;
//   back:    the same from the peer to rank 0.
// The volume is MiB if given, else what lasts about PASS_SECONDS by a first
// 4 MiB transfer, between 4 and 256 MiB in whole messages. Rank 0 prints
// one JSON line:
//   {"version": v, "processes": p, "message_bytes": 262144, "passes": k,
//    "hosts": [by lowest rank], "rank_hosts": [host index of each rank],
//    "host_facts": [{"host", "cpu_model", "cores", "memory_bytes", "kernel"}, ...],
//    "links": [{"host", "peer_rank", "volume_bytes", "latency_us_median", "latency_us_min",
//               "latency_us_max", "latency_us_passes": [..],
//               "out": {"GBps_median", "GBps_best", "GBps_min", "GBps_passes": [..]}, "back": {..}}, ...]}
// where GB/s = volume_bytes / seconds / 1e9; "links" is [] on one host.
// Status 0, or 1 after one line on stderr.
#include <mpi.h>

#include "companion_cli.h"
#include "companion_mpi.h"
#include "host_facts.h"
#include "json_line.h"
#include "json_text.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int MESSAGE_BYTES = 256 << 10;
const int ROUND_TRIPS = 100, WARM_ROUND_TRIPS = 10;
const unsigned long long PROBE_MESSAGES = 16;                      // 4 MiB
const unsigned long long MIN_MESSAGES = 16, MAX_MESSAGES = 1024;   // 4 MiB .. 256 MiB
const double PASS_SECONDS = 0.2;
enum { TAG_COUNT = 1, TAG_PING, TAG_DATA, TAG_READY, TAG_ACK, TAG_SECONDS };

const char USAGE[] =
    "Usage: rowdot-link [MiB [PASSES]]   (under an MPI launcher: mpirun -np P rowdot-link)\n"
    "Measures the links from rank 0 to each other host of the job (hosts told apart by their MPI\n"
    "processor names) as the multipliers use them, with the host's lowest rank, one host at a time:\n"
    "the latency (half the median round trip of 100 8-byte ping-pongs, in microseconds), and the\n"
    "bandwidth out (rank 0 to it) and back of MiB sent as 256 KiB messages, two in flight (default:\n"
    "what lasts about 0.2 s, 4 to 256 MiB), in each of the PASSES passes (default 5). Rank 0 prints\n"
    "one JSON line with each link's figures per pass and their median, best and lowest, the hosts,\n"
    "each rank's host, and each host's CPU model, cores, memory and kernel. On one host it measures\n"
    "nothing. Exit status 0, or 1 after one line on stderr.\n"
    "  --help     this text      --version  the suite's version\n";

// What the job measures: the same on every rank.
struct link_plan {
    unsigned long long messages;  // per transfer; 0: chosen for each link
    unsigned long long passes;
};

// 0, or -1 after the usage line (rank 0's) for arguments that are not
// counts in range.
int plan_job(int argc, char **argv, int rank, link_plan *plan)
{
    unsigned long long mib = 0, passes = 5;
    if (argc > 3 || (argc > 1 && parse_count(argv[1], &mib) != 0) ||
        (argc > 2 && parse_count(argv[2], &passes) != 0) || mib > (1ull << 20) || passes > 1000) {
        if (rank == 0) fprintf(stderr, "Usage: %s [MiB [PASSES]] (positive integers; --help)\n", argv[0]);
        return -1;
    }
    *plan = link_plan{mib * ((1ull << 20) / MESSAGE_BYTES), passes};
    return 0;
}

// The job's hosts, known to every rank: names in order of their lowest
// rank (rank 0's first), each rank's host, and each host's lowest rank.
struct host_map {
    std::vector<std::string> names;
    std::vector<int> of_rank, lowest;
};

void map_hosts(int rank, int p, host_map *map)
{
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    checked(MPI_Get_processor_name(name, &length), rank, "MPI_Get_processor_name");
    std::vector<char> all(static_cast<size_t>(p) * MPI_MAX_PROCESSOR_NAME);
    checked(MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME, MPI_CHAR,
                          MPI_COMM_WORLD),
            rank, "MPI_Allgather of the host names");
    *map = host_map{};
    for (int r = 0; r < p; r++) {
        const std::string host(&all[static_cast<size_t>(r) * MPI_MAX_PROCESSOR_NAME]);
        const auto at = std::find(map->names.begin(), map->names.end(), host);
        if (at == map->names.end()) {
            map->names.push_back(host);
            map->lowest.push_back(r);
        }
        map->of_rank.push_back(static_cast<int>(std::find(map->names.begin(), map->names.end(), host) -
                                                map->names.begin()));
    }
}

// Each host's facts on rank 0, in the map's order, as its lowest rank reads
// them; empty on the other ranks.
std::vector<host_facts> gather_facts(int rank, int p, const host_map &map)
{
    host_facts mine = {};
    if (map.lowest[static_cast<size_t>(map.of_rank[static_cast<size_t>(rank)])] == rank) read_host_facts(&mine);
    std::vector<host_facts> all(rank == 0 ? static_cast<size_t>(p) : 1);
    checked(MPI_Gather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, 0, MPI_COMM_WORLD), rank,
            "MPI_Gather of the host facts");
    std::vector<host_facts> facts;
    if (rank == 0)
        for (int r : map.lowest) facts.push_back(all[static_cast<size_t>(r)]);
    return facts;
}

// The two reused message buffers of a transfer.
struct link_buffers {
    char *piece[2];
};

// Half the median of ROUND_TRIPS 8-byte round trips, in microseconds, on
// rank 0; the peer only answers (and gets 0).
double half_round_trip_us(int rank, int other)
{
    double word = 0.0;
    std::vector<double> trips;
    for (int i = 0; i < WARM_ROUND_TRIPS + ROUND_TRIPS; i++) {
        if (rank == 0) {
            // One round trip: sent until its answer is in.
            const double start = MPI_Wtime();
            checked(MPI_Send(&word, 8, MPI_BYTE, other, TAG_PING, MPI_COMM_WORLD), rank, "MPI_Send of a ping");
            checked(MPI_Recv(&word, 8, MPI_BYTE, other, TAG_PING, MPI_COMM_WORLD, MPI_STATUS_IGNORE), rank,
                    "MPI_Recv of a pong");
            if (i >= WARM_ROUND_TRIPS) trips.push_back(MPI_Wtime() - start);
        } else {
            checked(MPI_Recv(&word, 8, MPI_BYTE, other, TAG_PING, MPI_COMM_WORLD, MPI_STATUS_IGNORE), rank,
                    "MPI_Recv of a ping");
            checked(MPI_Send(&word, 8, MPI_BYTE, other, TAG_PING, MPI_COMM_WORLD), rank, "MPI_Send of a pong");
        }
    }
    return rank == 0 ? summarize_rates(trips).median / 2 * 1e6 : 0.0;
}

// The sending side of a transfer of `messages` messages to `to`: seconds
// from the receiver's word that its first receives are posted to its
// acknowledgement of the last message.
double send_messages(int rank, int to, unsigned long long messages, const link_buffers &b)
{
    char word = 0;
    MPI_Request sent[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    checked(MPI_Recv(&word, 1, MPI_BYTE, to, TAG_READY, MPI_COMM_WORLD, MPI_STATUS_IGNORE), rank,
            "MPI_Recv of the receiver's ready word");
    const double start = MPI_Wtime();
    for (unsigned long long i = 0; i < messages; i++) {
        MPI_Request *slot = &sent[i % 2];
        checked(MPI_Wait(slot, MPI_STATUS_IGNORE), rank, "MPI_Wait for a sent message");
        checked(MPI_Isend(b.piece[i % 2], MESSAGE_BYTES, MPI_BYTE, to, TAG_DATA, MPI_COMM_WORLD, slot), rank,
                "MPI_Isend of a message");
    }
    checked(MPI_Waitall(2, sent, MPI_STATUSES_IGNORE), rank, "MPI_Waitall for the last messages");
    checked(MPI_Recv(&word, 1, MPI_BYTE, to, TAG_ACK, MPI_COMM_WORLD, MPI_STATUS_IGNORE), rank,
            "MPI_Recv of the acknowledgement");
    return MPI_Wtime() - start;
}

// The receiving side: two receives posted ahead, each posted again as soon
// as its message is in.
void receive_messages(int rank, int from, unsigned long long messages, const link_buffers &b)
{
    char word = 0;
    MPI_Request got[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    for (unsigned long long i = 0; i < std::min(messages, 2ull); i++)
        checked(MPI_Irecv(b.piece[i], MESSAGE_BYTES, MPI_BYTE, from, TAG_DATA, MPI_COMM_WORLD, &got[i]), rank,
                "MPI_Irecv of a message");
    checked(MPI_Send(&word, 1, MPI_BYTE, from, TAG_READY, MPI_COMM_WORLD), rank, "MPI_Send of the ready word");
    for (unsigned long long i = 0; i < messages; i++) {
        MPI_Request *slot = &got[i % 2];
        checked(MPI_Wait(slot, MPI_STATUS_IGNORE), rank, "MPI_Wait for a message");
        if (i + 2 < messages)
            checked(MPI_Irecv(b.piece[i % 2], MESSAGE_BYTES, MPI_BYTE, from, TAG_DATA, MPI_COMM_WORLD, slot), rank,
                    "MPI_Irecv of a message");
    }
    checked(MPI_Send(&word, 1, MPI_BYTE, from, TAG_ACK, MPI_COMM_WORLD), rank, "MPI_Send of the acknowledgement");
}

// The messages of each transfer on this link, the same on both sides: the
// plan's, or what rank 0 derives from a first transfer and tells the peer.
unsigned long long agree_messages(const link_plan &plan, int rank, int other, const link_buffers &b)
{
    unsigned long long messages = plan.messages;
    if (messages == 0 && rank == 0) {
        const double seconds = send_messages(rank, other, PROBE_MESSAGES, b);
        const double fit = seconds > 0 ? PASS_SECONDS / seconds * static_cast<double>(PROBE_MESSAGES) : 1e18;
        messages = static_cast<unsigned long long>(
            std::llround(std::min(std::max(fit, double(MIN_MESSAGES)), double(MAX_MESSAGES))));
    } else if (messages == 0) {
        receive_messages(rank, other, PROBE_MESSAGES, b);
    }
    if (rank == 0)
        checked(MPI_Send(&messages, 1, MPI_UNSIGNED_LONG_LONG, other, TAG_COUNT, MPI_COMM_WORLD), rank,
                "MPI_Send of the message count");
    else
        checked(MPI_Recv(&messages, 1, MPI_UNSIGNED_LONG_LONG, other, TAG_COUNT, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
                rank, "MPI_Recv of the message count");
    return messages;
}

// One link's figures on rank 0, each pass in order.
struct link_figures {
    int peer;
    unsigned long long volume;
    std::vector<double> latency_us, out, back;
};

// Rank 0 and the peer run the same passes; `other` is the rank across the
// link. Each transfer is timed by its sender: the peer sends its seconds
// of the way back.
void measure_link(const link_plan &plan, int rank, int other, const link_buffers &b, link_figures *f)
{
    const unsigned long long messages = agree_messages(plan, rank, other, b);
    const double volume = static_cast<double>(messages) * MESSAGE_BYTES;
    *f = link_figures{rank == 0 ? other : rank, messages * MESSAGE_BYTES, {}, {}, {}};
    for (unsigned long long k = 0; k < plan.passes; k++) {
        const double latency = half_round_trip_us(rank, other);
        double out = 0.0, back = 0.0;
        if (rank == 0) {
            out = send_messages(rank, other, messages, b);
            receive_messages(rank, other, messages, b);
            checked(MPI_Recv(&back, 1, MPI_DOUBLE, other, TAG_SECONDS, MPI_COMM_WORLD, MPI_STATUS_IGNORE), rank,
                    "MPI_Recv of the seconds back");
            f->latency_us.push_back(latency);
            f->out.push_back(out > 0 ? volume / out / 1e9 : 0.0);
            f->back.push_back(back > 0 ? volume / back / 1e9 : 0.0);
        } else {
            receive_messages(rank, other, messages, b);
            back = send_messages(rank, other, messages, b);
            checked(MPI_Send(&back, 1, MPI_DOUBLE, other, TAG_SECONDS, MPI_COMM_WORLD), rank,
                    "MPI_Send of the seconds back");
        }
    }
}

// Every link from rank 0, one host after another; rank 0 gets the figures.
void measure_links(const link_plan &plan, int rank, const host_map &map, const link_buffers &b,
                   std::vector<link_figures> *links)
{
    for (size_t h = 1; h < map.names.size(); h++) {
        const int peer = map.lowest[h];
        link_figures f;
        if (rank == 0 || rank == peer) measure_link(plan, rank, rank == 0 ? peer : 0, b, &f);
        if (rank == 0) links->push_back(f);
        // The other ranks wait here, so that one link is in use at a time.
        checked(MPI_Barrier(MPI_COMM_WORLD), rank, "MPI_Barrier after a link");
    }
}

// Each figure as the line prints it (three decimals), so that the
// summaries are exactly those of the printed passes.
std::vector<double> as_printed(const std::vector<double> &values)
{
    std::vector<double> out;
    for (double v : values) {
        char text[64];
        snprintf(text, sizeof text, "%.3f", v);
        out.push_back(strtod(text, nullptr));
    }
    return out;
}

// A median of printed figures: the mean of the two middle ones of an even
// count may need a fourth decimal, and gets it only then.
void append_median(std::string *line, double median)
{
    char text[64];
    snprintf(text, sizeof text, "%.4f", median);
    const size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '0') text[n - 1] = '\0';
    appendf(line, "%s", text);
}

void append_way(std::string *line, const char *name, const std::vector<double> &rates)
{
    const std::vector<double> shown = as_printed(rates);
    const rate_summary s = summarize_rates(shown);
    appendf(line, "\"%s\": {\"GBps_median\": ", name);
    append_median(line, s.median);
    appendf(line, ", \"GBps_best\": %.3f, \"GBps_min\": %.3f, \"GBps_passes\": ", s.best, s.lowest);
    append_rates(line, shown);
    appendf(line, "}");
}

// Rank 0's JSON line, newline included.
std::string report_line(const link_plan &plan, int p, const host_map &map, const std::vector<host_facts> &facts,
                        const std::vector<link_figures> &links)
{
    std::string line;
    appendf(&line, "{\"version\": \"%s\", \"processes\": %d, \"message_bytes\": %d, \"passes\": %llu, \"hosts\": [",
            ROWDOT_VERSION, p, MESSAGE_BYTES, plan.passes);
    for (size_t h = 0; h < map.names.size(); h++)
        appendf(&line, "%s%s", h ? ", " : "", json_string(map.names[h]).c_str());
    appendf(&line, "], \"rank_hosts\": [");
    for (size_t r = 0; r < map.of_rank.size(); r++) appendf(&line, "%s%d", r ? ", " : "", map.of_rank[r]);
    appendf(&line, "], \"host_facts\": [");
    for (size_t h = 0; h < facts.size(); h++)
        appendf(&line, "%s{\"host\": %s, \"cpu_model\": %s, \"cores\": %lld, \"memory_bytes\": %llu, \"kernel\": %s}",
                h ? ", " : "", json_string(map.names[h]).c_str(), json_string(facts[h].cpu_model).c_str(),
                facts[h].cores, facts[h].memory_bytes, json_string(facts[h].kernel).c_str());
    appendf(&line, "], \"links\": [");
    for (size_t l = 0; l < links.size(); l++) {
        const link_figures &f = links[l];
        const std::vector<double> latency = as_printed(f.latency_us);
        const rate_summary s = summarize_rates(latency);
        appendf(&line, "%s{\"host\": %s, \"peer_rank\": %d, \"volume_bytes\": %llu, \"latency_us_median\": ",
                l ? ", " : "", json_string(map.names[l + 1]).c_str(), f.peer, f.volume);
        append_median(&line, s.median);
        appendf(&line, ", \"latency_us_min\": %.3f, \"latency_us_max\": %.3f, \"latency_us_passes\": ", s.lowest,
                s.best);
        append_rates(&line, latency);
        appendf(&line, ", ");
        append_way(&line, "out", f.out);
        appendf(&line, ", ");
        append_way(&line, "back", f.back);
        appendf(&line, "}");
    }
    appendf(&line, "]}\n");
    return line;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = 0;
    if (answered_without_mpi(argc, argv, "rowdot-link", USAGE, &status)) return status;
    companion_job job;
    if (start_companion(&argc, &argv, &job) != 0) return 1;
    const int rank = job.rank, p = job.p;
    link_plan plan;
    if (plan_job(argc, argv, rank, &plan) != 0) return finish_companion(&job, nullptr, 1);
    host_map map;
    map_hosts(rank, p, &map);
    const std::vector<host_facts> facts = gather_facts(rank, p, map);
    link_buffers buffers = {{static_cast<char *>(malloc(MESSAGE_BYTES)), static_cast<char *>(malloc(MESSAGE_BYTES))}};
    if (buffers.piece[0] == nullptr || buffers.piece[1] == nullptr) {
        fprintf(stderr, "Rank %d: cannot allocate the message buffers: %s\n", rank, strerror(errno));
        MPI_Abort(MPI_COMM_WORLD, 1);
        return 1;
    }
    // Touched before any pass, so that no transfer pays for first faults.
    memset(buffers.piece[0], 1, MESSAGE_BYTES);
    memset(buffers.piece[1], 2, MESSAGE_BYTES);
    std::vector<link_figures> links;
    measure_links(plan, rank, map, buffers, &links);
    free(buffers.piece[0]);
    free(buffers.piece[1]);
    const std::string line = rank == 0 ? report_line(plan, p, map, facts, links) : std::string();
    return finish_companion(&job, line.c_str(), status);
}
