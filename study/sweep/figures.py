"""The figures: where the time goes, speedup and efficiency, and cost
against the size of A, drawn by matplotlib with labels that never touch."""
import math

from .common import PHASES, TIMING_KEYS
from .stats import defined, gbps, kernel_reads_copies, label, missing_reason

# Powers of two take the first six, other rank counts the rest in order.
PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22",
           "#7f7f7f", "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5", "#c49c94", "#f7b6d2", "#9edae5",
           "#dbdb8d", "#393b79")


def series_style(program, p, read=""):
    """One colour per program and p in every study: rowdot black, rowdotfan
    by p (powers of two first, then the other counts in order, so that
    p = 1 to 19 all differ); the collective read dashed."""
    if program == "rowdot":
        return {"color": "#222222", "linestyle": "-", "marker": "D"}
    if p & (p - 1) == 0:
        i = p.bit_length() - 1
    else:
        i = 6 + (p - 1) - (p - 1).bit_length()  # the how-manieth count that is not a power of two
    return {"color": PALETTE[i % len(PALETTE)], "linestyle": "--" if read == "collective" else "-",
            "marker": "s" if read == "collective" else "o"}


def tick_text(v, plain):
    """A log axis's label: plain (0.002, 1, 500) when every label of the
    axis is short that way, else in powers of ten (10⁻⁵, 2×10⁻⁵)."""
    if plain:
        return f"{v:g}"
    e = math.floor(math.log10(v) + 1e-9)
    c = round(v / 10 ** e)
    return f"$10^{{{e}}}$" if c == 1 else f"${c}\\times10^{{{e}}}$"


def readable_log_axis(ax, which, values):
    """Log scale with labels where the data is: the limits are the whole
    decades around the values, so a labelled tick sits at each end; each
    decade is labelled (a value is then at most half a decade from a label)
    up to a dozen decades, every second or third beyond; and within one or
    two decades 2 and 5 of each are labelled as well, so that a cluster of
    values inside one decade has labels beside it."""
    import matplotlib.ticker
    values = [v for v in values if defined(v) and v > 0]
    if not values:
        return
    # A value on a whole decade gets the next one too: not drawn on the frame.
    lo = math.floor(math.log10(min(values)) - 0.01)
    hi = math.ceil(math.log10(max(values)) + 0.01)
    step = max(1, math.ceil((hi - lo) / 12))
    lo, hi = step * math.floor(lo / step), step * math.ceil(hi / step)
    labelled = [10.0 ** e for e in range(lo, hi + 1, step)]
    if hi - lo <= 2:
        labelled += [c * 10.0 ** e for e in range(lo, hi) for c in (2, 5)]
    axis = ax.yaxis if which == "y" else ax.xaxis
    # Not autoscaled first: one value would give a range of zero height.
    ax.autoscale(False, axis=which)
    (ax.set_ylim if which == "y" else ax.set_xlim)(10.0 ** lo, 10.0 ** hi)
    axis.set_major_locator(matplotlib.ticker.FixedLocator(sorted(labelled)))
    plain = lo >= -3 and hi <= 4
    axis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: tick_text(v, plain)))
    axis.set_minor_locator(matplotlib.ticker.LogLocator(base=10, subs=range(1, 10) if step == 1 else (1.0,),
                                                        numticks=100))
    axis.set_minor_formatter(matplotlib.ticker.NullFormatter())


def pyplot(hold):
    # Threads the import starts (numpy's BLAS) inherit this thread's mask:
    # with the interrupts blocked (hold: the study's), they never take one.
    with hold.held():
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    plt.rcParams.update({"font.size": 9, "svg.fonttype": "none"})
    return plt


def save(fig, plt, path_base):
    fig.savefig(path_base + ".png", dpi=100, bbox_inches="tight")
    fig.savefig(path_base + ".svg", bbox_inches="tight")
    plt.close(fig)


# Tick labels closer than this (in points) read as one.
LABEL_GAP_PT = 3.0


def label_boxes(fig, texts):
    """Where texts are drawn, in pixels; known only once the figure is drawn."""
    fig.canvas.draw()
    return [t.get_window_extent() for t in texts if t.get_visible() and t.get_text()]


def crowded(fig, boxes):
    """Whether any two of the boxes come closer than LABEL_GAP_PT."""
    gap = LABEL_GAP_PT * fig.dpi / 72
    return any(a.x0 < b.x1 + gap and b.x0 < a.x1 + gap and a.y0 < b.y1 + gap and b.y0 < a.y1 + gap
               for i, a in enumerate(boxes) for b in boxes[i + 1:])


def fit_category_labels(fig, placed, layout):
    """The configurations' names under their bars: over several lines while
    they fit side by side; upright on one line when they would touch (an
    upright name needs only its line height); the figure widened when even
    those would touch. No name is dropped or drawn over another.
    placed: (axes, positions, names over lines, names on one line)."""
    def touching():
        return any(crowded(fig, label_boxes(fig, ax.get_xticklabels())) for ax, *_ in placed)
    for upright in (False, True):
        for ax, x, wrapped, flat in placed:
            ax.set_xticks(x, flat if upright else wrapped, fontsize=8, rotation=90 if upright else 0)
        layout()
        if not touching():
            return
    for _ in range(8):
        fig.set_figwidth(fig.get_figwidth() * 1.25)
        layout()
        if not touching():
            return


def thin_tick_labels(fig, ax, ticks, texts):
    """Ticks at given values (p, sizes of A), each labelled unless its label
    would touch the previous one kept; the first and the last keep theirs.
    Call once the layout is final."""
    ax.set_xticks(ticks, texts)
    fig.canvas.draw()
    boxes = [tick.label1.get_window_extent() for tick in ax.xaxis.get_major_ticks(len(ticks))]
    kept = [0] if ticks else []
    for i in range(1, len(ticks)):
        if not crowded(fig, [boxes[kept[-1]], boxes[i]]):
            kept.append(i)
    last = len(ticks) - 1
    while len(kept) > 1 and kept[-1] != last and crowded(fig, [boxes[kept[-1]], boxes[last]]):
        kept.pop()
    if ticks and kept[-1] != last and not crowded(fig, [boxes[kept[-1]], boxes[last]]):
        kept.append(last)
    ax.set_xticks(ticks, [t if i in kept else "" for i, t in enumerate(texts)])


def not_drawn(ax, why):
    """An empty panel says why it is empty."""
    ax.text(0.5, 0.5, f"n/a: {why}", transform=ax.transAxes, ha="center", va="center", color="#777777",
            wrap=True)


def size_text(nbytes):
    for unit, scale in (("GiB", 2 ** 30), ("MiB", 2 ** 20), ("KiB", 2 ** 10)):
        if nbytes >= scale:
            return f"{nbytes / scale:.3g} {unit}"
    return f"{nbytes} B"


def timed_runs(runs, r):
    return [x for x in runs if x["status"] == "ok" and x["kind"] == "timed" and x["program"] == r["program"]
            and int(x["p"]) == r["p"] and x.get("read", "") == r["read"] and int(x["m"]) == r["m"]
            and int(x["n"]) == r["n"]]


def plot_scaling(summary, runs, machine, cores, path_base, hold):
    plt = pyplot(hold)
    save(scaling_figure(plt, summary, runs, machine, cores), plt, path_base)


def plot_speedup(summary, cores, path_base, hold):
    plt = pyplot(hold)
    save(speedup_figure(plt, summary, cores), plt, path_base)


def plot_cost(summary, path_base, hold):
    plt = pyplot(hold)
    save(cost_figure(plt, summary), plt, path_base)


# The segments of a time bar, bottom up: name in the legend, colour.
TIME_SEGMENTS = (("read_s", "read (rowdotfan: + broadcast, scatter)", "#4c72b0"), ("compute_s", "compute", "#dd8452"),
                 ("write_s", "write", "#55a868"), ("other", "other (synchronisation, imbalance)", "#bbbbbb"),
                 ("launcher_s", "launcher and start-up (wall - total)", "#ffffff"))


def scaling_figure(plt, summary, runs, machine, cores):
    """Per size: where the median time goes, with every timed run as a dot
    (total and wall); and compute bandwidth against p, every run as a dot,
    beside the machine's median and its range over the study."""
    sizes = sorted({(r["m"], r["n"]) for r in summary}, key=lambda s: (s[0] * s[1], s))
    fig, axes = plt.subplots(len(sizes), 2, figsize=(13, 4.4 * len(sizes)), squeeze=False)
    placed, p_axes = [], []
    for (time_ax, bandwidth_ax), (m, n) in zip(axes, sizes):
        rows = [r for r in summary if (r["m"], r["n"]) == (m, n)]
        placed.append(time_panel(time_ax, rows, runs, cores, m, n))
        p_axes.append((bandwidth_ax, bandwidth_panel(bandwidth_ax, rows, runs, machine, cores, m, n)))
    fit_category_labels(fig, placed, fig.tight_layout)
    for ax, ps in p_axes:
        thin_tick_labels(fig, ax, ps, [str(p) for p in ps])
    return fig


def time_panel(ax, rows, runs, cores, m, n):
    """Where the median time of each configuration goes, a stacked bar,
    with each timed run's total and wall as dots. Returns what
    fit_category_labels() needs of it: (ax, positions, names over lines,
    names on one line)."""
    over = ["p > cores" if cores and r["p"] > cores else "" for r in rows]
    wrapped = [label(r).replace(" ", "\n") + (f"\n({o})" if o else "") for r, o in zip(rows, over)]
    flat = [label(r) + (f" ({o})" if o else "") for r, o in zip(rows, over)]
    x = list(range(len(rows)))
    bottom = [0.0] * len(rows)
    for phase, name, color in TIME_SEGMENTS:
        if phase == "other":
            heights = [max(r["total_s_median"] - sum(r[k + "_median"] for k in PHASES), 0.0) for r in rows]
        else:
            heights = [max(r[phase + "_median"], 0.0) for r in rows]
        ax.bar(x, heights, bottom=bottom, label=name, color=color, edgecolor="#555555",
               linewidth=0.5, hatch="//" if phase == "launcher_s" else None)
        bottom = [b + h for b, h in zip(bottom, heights)]
    for i, r in enumerate(rows):
        mine = timed_runs(runs, r)
        ax.plot([i - 0.12] * len(mine), [float(t["total_s"]) for t in mine], "k.", markersize=5,
                label="total_s of each run" if i == 0 else None)
        ax.plot([i + 0.12] * len(mine), [float(t["wall_s"]) for t in mine], "o", mfc="none", mec="k",
                markersize=4, label="wall_s of each run" if i == 0 else None)
    ax.set_xlim(-0.6, len(rows) - 0.4)
    ax.set_ylim(0, max(bottom + [r["wall_s_max"] for r in rows]) * 1.08)
    ax.set_title(f"Where the time goes (medians), A = {m} x {n} ({size_text(8 * m * n)})")
    ax.set_ylabel("seconds")
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    return ax, x, wrapped, flat


def bandwidth_panel(ax, rows, runs, machine, cores, m, n):
    """Compute bandwidth against p: every timed run a faint dot, each
    configuration's median a mark (rowdotfan's joined by read mode), beside
    the machine's. A configuration whose kernel multiplied pieces just
    copied into cache (the default mode on more than one rank) is not drawn
    against the memory: its legend says so. Returns the p of the axis's
    ticks."""
    copied = [r for r in rows if kernel_reads_copies(r)]
    rows = [r for r in rows if not kernel_reads_copies(r)]
    if copied:
        ax.plot([], [], " ", label="not drawn: " + ", ".join(label(r) for r in copied)
                                   + " (their kernel reads pieces from cache)")
    for r in rows:
        style = series_style(r["program"], r["p"], r["read"])
        mine = [gbps(m, n, float(t["compute_s"])) for t in timed_runs(runs, r)]
        mine = [v for v in mine if defined(v)]
        ax.plot([r["p"]] * len(mine), mine, style["marker"], color=style["color"], alpha=0.35, markersize=4)
    fan = [r for r in rows if r["program"] == "rowdotfan"]
    bandwidth_medians(ax, rows, fan)
    ps_fan = [r["p"] for r in fan + copied if r["program"] == "rowdotfan"]
    if not any(defined(r["compute_GBps"]) for r in rows):
        not_drawn(ax, "every compute_s median is 0, below the clock's resolution")
    ps = sorted(set([1] + ps_fan))
    machine_band(ax, machine, ps)
    if cores and ps[-1] > cores:
        ax.axvspan(cores + 0.5, ps[-1] + 0.5, color="#d62728", alpha=0.07, label="p > cores")
    ax.set_xlim(0.5, ps[-1] + 0.5)
    ax.set_title(f"Compute bandwidth (slowest rank), A = {m} x {n}")
    ax.set_xlabel("processes (p)")
    ax.set_ylabel("GB/s of A (8·m·n / compute_s)")
    ax.set_ylim(bottom=0)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    return ps


def bandwidth_medians(ax, rows, fan):
    """Each configuration's median compute bandwidth: rowdotfan's joined by
    a line per read mode, rowdot's at p = 1."""
    for read in sorted({r["read"] for r in fan}):
        line = [r for r in fan if r["read"] == read and defined(r["compute_GBps"])]
        style = series_style("rowdotfan", 1, read)
        ax.plot([r["p"] for r in line], [r["compute_GBps"] for r in line], linestyle=style["linestyle"],
                color="#444444", linewidth=1)
        for r in line:
            st = series_style("rowdotfan", r["p"], read)
            ax.plot([r["p"]], [r["compute_GBps"]], st["marker"], color=st["color"], markersize=8,
                    label=f"{label(r)}: median")
    for r in rows:
        if r["program"] == "rowdot" and defined(r["compute_GBps"]):
            st = series_style("rowdot", 1)
            ax.plot([1], [r["compute_GBps"]], st["marker"], color=st["color"], markersize=8,
                    label="rowdot: median")


def machine_band(ax, machine, ps):
    """The machine's median read bandwidth at each p it was measured with,
    and its range from the lowest to the best pass; which p has none."""
    known = [p for p in ps if p in machine]
    if known:
        ax.plot(known, [machine[p]["GBps_median"] for p in known], "--", color="black", marker="_",
                markersize=14, label="machine: fastest read, median")
        ax.fill_between(known, [machine[p]["GBps_min"] for p in known], [machine[p]["GBps_best"] for p in known],
                        color="black", alpha=0.08, label="machine: lowest to best pass")
    if len(known) < len(ps):
        # A legend entry without a line: which p has no machine figure.
        ax.plot([], [], " ", label="machine: n/a for p = " + ", ".join(str(p) for p in ps if p not in known)
                                   + " (no successful measurement)")


# total_s first, then the whole command: what a job takes. Compute alone
# last: in the default mode it is the kernel on pieces already in cache.
SPEEDUP_BASES = (("total", "s", "program's own total_s"), ("wall", "o", "end to end (wall_s: + launcher)"),
                 ("compute", "^", "compute alone"))


def speedup_figure(plt, summary, cores):
    """Per size: speedup over rowdot against p, of the programs' own
    total_s, end to end (wall) and of the compute phase alone, with the
    ideal line; and parallel efficiency on the same three bases."""
    sizes = sorted({(r["m"], r["n"]) for r in summary}, key=lambda s: (s[0] * s[1], s))
    fig, axes = plt.subplots(len(sizes), 2, figsize=(13, 4.0 * len(sizes)), squeeze=False)
    p_axes = []
    for row_axes, (m, n) in zip(axes, sizes):
        fan = [r for r in summary if (r["m"], r["n"]) == (m, n) and r["program"] == "rowdotfan"]
        ps = sorted(set([1] + [r["p"] for r in fan]))
        for ax, kind in zip(row_axes, ("speedup", "efficiency")):
            for read in sorted({r["read"] for r in fan}):
                for what, mk, name in SPEEDUP_BASES:
                    line = [r for r in fan if r["read"] == read and defined(r[f"{kind}_{what}"])]
                    if not line:
                        continue
                    ax.plot([r["p"] for r in line], [r[f"{kind}_{what}"] for r in line],
                            linestyle="--" if read == "collective" else "-", marker=mk, color="#444444",
                            label=f"rowdotfan{' collective' if read == 'collective' else ''}: {name}")
                    for r in line:
                        ax.plot([r["p"]], [r[f"{kind}_{what}"]], mk,
                                color=series_style("rowdotfan", r["p"], read)["color"], markersize=7)
            if not fan:
                not_drawn(ax, "no rowdotfan configuration of this size succeeded")
            elif not any(defined(r[f"{kind}_{what}"]) for r in fan for what, _, _ in SPEEDUP_BASES):
                not_drawn(ax, missing_reason(f"{kind}_wall", fan[0]))
            ideal = ps if kind == "speedup" else [1.0] * len(ps)
            ax.plot(ps, ideal, ":", color="gray", label="ideal")
            if cores and ps[-1] > cores:
                ax.axvspan(cores + 0.5, ps[-1] + 0.5, color="#d62728", alpha=0.07, label="p > cores")
            p_axes.append((ax, ps))
            ax.set_xlim(0.5, ps[-1] + 0.5)
            ax.set_ylim(bottom=0)
            ax.set_xlabel("processes (p)")
            ax.set_ylabel("rowdot median / this median" if kind == "speedup" else "speedup / p")
            ax.set_title(f"{'Speedup over rowdot' if kind == 'speedup' else 'Parallel efficiency'}, "
                         f"A = {m} x {n}")
            ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    fig.tight_layout()
    for ax, ps in p_axes:
        thin_tick_labels(fig, ax, ps, [str(p) for p in ps])
    return fig


def cost_figure(plt, summary):
    """Median time of each phase and of the launcher against the bytes of
    A, log-log, one line per program and p."""
    import matplotlib.ticker
    keys = TIMING_KEYS + ("launcher_s",)
    fig, axes = plt.subplots(3, 2, figsize=(12, 11), squeeze=False)
    configs = sorted({(r["program"] != "rowdot", r["read"] == "collective", r["p"], r["read"]) for r in summary})
    sizes = sorted({r["bytes_A"] for r in summary})
    for ax, key in zip(axes.flat, keys):
        # Log scales before the data, so that autoscaling never sees a linear
        # range of zero height.
        ax.set_xscale("log")
        ax.set_yscale("log")
        values = []
        for is_fan, _, p, read in configs:
            program = "rowdotfan" if is_fan else "rowdot"
            pts = sorted((r["bytes_A"], r[key + "_median"]) for r in summary
                         if r["program"] == program and r["p"] == p and r["read"] == read and r[key + "_median"] > 0)
            if pts:
                st = series_style(program, p, read)
                ax.plot([x for x, _ in pts], [y for _, y in pts], label=label({"program": program, "p": p,
                                                                                 "read": read}), **st)
                values += [y for _, y in pts]
        if values:
            readable_log_axis(ax, "y", values)
        else:
            not_drawn(ax, "every median is 0, below the clock's resolution")
        ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        ax.set_xlim(sizes[0] / 2, sizes[-1] * 2)
        title = "launcher and start-up (wall - total)" if key == "launcher_s" else key.replace("_s", "")
        ax.set_title(f"{title}: median against the size of A")
        ax.set_xlabel("bytes of A")
        ax.set_ylabel("seconds")
        ax.grid(True, which="both", alpha=0.3)
    axes.flat[-1].axis("off")
    handles, labels = next((a.get_legend_handles_labels() for a in axes.flat if a.get_legend_handles_labels()[0]),
                           ([], []))
    fig.tight_layout(rect=(0, 0, 0.84, 1))
    fig.legend(handles, labels, loc="center left", bbox_to_anchor=(0.85, 0.5), fontsize=9)
    for ax in axes.flat[:len(keys)]:
        thin_tick_labels(fig, ax, sizes, [size_text(b) for b in sizes])
    return fig
