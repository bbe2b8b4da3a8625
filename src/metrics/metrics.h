// Named run-time measurements: counters, gauges, meters, histograms and
// timers in a process-wide registry. Collection is off unless switched on
// (switches.h); while off, every constructor returns an inert form, so
// components measure unconditionally and pay nothing.
#pragma once

#include "metrics/counter.h"
#include "metrics/ewma.h"
#include "metrics/gauge.h"
#include "metrics/healthcheck.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "metrics/sample.h"
#include "metrics/switches.h"
#include "metrics/timer.h"
