// The row source's protocol: the way chosen in one switch per step, and
// the passes made until A's verdict is in.
#include "row_source.h"

#include <cstring>

namespace {

fan_outcome begin_rows(row_source *src, const fan_job *job, fan_plan *plan, fan_inputs *in)
{
    switch (src->way) {
    case WAY_RANK0_SENDS:
        return rank0_sends_begin(job, plan, in, &src->sends);
    case WAY_EVERY_RANK_READS:
        return every_rank_reads_begin(job, plan, in, &src->reads);
    }
    return FAN_ABORT;
}

fan_outcome pass_rows(row_source *src, const fan_job *job, const fan_plan *plan, fan_inputs *in,
                      piece_product *sink)
{
    switch (src->way) {
    case WAY_RANK0_SENDS:
        return rank0_sends_pass(job, plan, &src->sends, sink);
    case WAY_EVERY_RANK_READS:
        return every_rank_reads_pass(job, plan, &src->reads, in, sink);
    }
    return FAN_ABORT;
}

// FAN_OK with *again set where the pass is to be made once more.
fan_outcome rows_verdict(row_source *src, const fan_job *job, const fan_plan *plan, fan_inputs *in, int *again)
{
    *again = 0;
    switch (src->way) {
    case WAY_RANK0_SENDS:
        return rank0_sends_verdict(job, plan, &src->sends, in, again);
    case WAY_EVERY_RANK_READS:
        return every_rank_reads_verdict(job, &src->reads);
    }
    return FAN_ABORT;
}

void end_rows(row_source *src)
{
    switch (src->way) {
    case WAY_RANK0_SENDS:
        rank0_sends_end(&src->sends);
        return;
    case WAY_EVERY_RANK_READS:
        every_rank_reads_end(&src->reads);
        return;
    }
}

}  // namespace

fan_outcome deliver_rows(fan_way way, const fan_job *job, fan_plan *plan, fan_inputs *in, double *kernel_s)
{
    row_source src = {};
    src.way = way;
    fan_outcome o = begin_rows(&src, job, plan, in);
    if (o == FAN_OK) o = alloc_c_local(job, plan, &in->C_local);
    piece_product sink = {&in->B_all, &in->C_local, fan_wtime, 0.0};
    // A pass made again rewrites every row of C; the kernel's time is that
    // of every pass made.
    for (int again = 1; o == FAN_OK && again;) {
        o = pass_rows(&src, job, plan, in, &sink);
        if (o == FAN_OK) o = rows_verdict(&src, job, plan, in, &again);
    }
    *kernel_s = sink.kernel_s;
    end_rows(&src);
    return o;
}
