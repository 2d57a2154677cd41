// The publication counters of a folder being created from local files.
import { t } from './i18n.js';
import { formatBytes } from './format.js';

export function importLine(repo) {
  const total = Number(repo.publish_files_total) || 0;
  if (!repo.local_provisioning || total <= 0) return '';
  return t('progress.published', {
    done: Number(repo.publish_files_done) || 0,
    total,
    sent: formatBytes(repo.publish_bytes_sent),
    size: formatBytes(repo.publish_bytes_total),
  });
}
