// The line of a working-copy conversion: the daemon's receipts and counters
// only, never an estimated percentage.
import { t } from './i18n.js';
import { isSafeWhole } from './format.js';

const finished = new Set(['complete', 'canceled', 'rolled_back']);
const phases = new Set([
  'waiting', 'inspecting', 'retaining', 'retained', 'creating', 'preserving', 'verifying', 'cleanup', 'rolling_back',
  'finalizing',
]);
const checks = new Set(['source', 'custody', 'placeholders', 'local']);

export function conversionLine(conversion) {
  if (!conversion || !conversion.operation_id || finished.has(conversion.phase)) return '';
  const listed = phases.has(conversion.phase);
  const parts = [t(listed ? `conversion.phase.${conversion.phase}` : 'conversion.phase.unknown')];
  const check = listed && checks.has(conversion.check) ? conversion.check : '';
  if (check) parts.push(t(`conversion.check.${check}`));
  const { done, total } = conversion;
  const doneValid = isSafeWhole(done) && done >= 0;
  const counted = check || conversion.phase === 'preserving' || conversion.phase === 'cleanup';
  if (conversion.counters_known && counted && doneValid && isSafeWhole(total) && total >= done) {
    parts.push(t('conversion.count', { done, total }));
  } else if (check && !conversion.counters_known && doneValid) {
    parts.push(t('conversion.observed', { done }));
  }
  let line = parts.join(' · ');
  if (conversion.error) {
    line = [t('conversion.stopped'), line, conversion.error].join(' · ');
    if (conversion.recovery_path) line += ` · ${t('conversion.recovery', { path: conversion.recovery_path })}`;
  }
  return line;
}
