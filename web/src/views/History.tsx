// Every stored test as a table sortable by any column, with CSV export and clearing.
import { useEffect, useMemo, useState, type ReactElement } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke, type TestResult } from '../bridge';
import { confirm_box, save_text } from '../browser';
import { fixed, local_date, plain } from '../format';
import { sorted_order, type SortKey } from '../sort';

const COLUMNS: readonly { key: SortKey; title: string }[] = [
  { key: 'timestamp', title: 'history.col_date' },
  { key: 'remote_name', title: 'history.col_peer' },
  { key: 'remote_ip', title: 'history.col_ip' },
  { key: 'upload_mbps', title: 'history.col_upload' },
  { key: 'download_mbps', title: 'history.col_download' },
  { key: 'latency_avg_ms', title: 'history.col_latency' },
  { key: 'duration_secs', title: 'history.col_duration' },
];

const buttons_style = { display: 'flex', gap: 8 };

// The texts of a row are made once per record, so a sort does no formatting. Rows are keyed by
// their place in the table, not by the record's id: a sort then rewrites the texts in place,
// where rows keyed by id would be moved one by one, which costs React time that grows with the
// square of the row count (seconds at 10,000 rows).
function row_texts(r: TestResult): string[] {
  return [
    local_date(r.timestamp),
    r.remote_name,
    r.remote_ip,
    fixed(r.upload_mbps, 1),
    fixed(r.download_mbps, 1),
    `${fixed(r.latency_avg_ms, 2)} ms`,
    `${plain(r.duration_secs)}s × 2`,
  ];
}

function row_at(place: number, c: string[]): ReactElement {
  return (
    <tr key={place}>
      <td>{c[0]}</td>
      <td>{c[1]}</td>
      <td className="mono">{c[2]}</td>
      <td>
        <span className="val-upload">{c[3]}</span> Mbps
      </td>
      <td>
        <span className="val-download">{c[4]}</span> Mbps
      </td>
      <td className="mono">{c[5]}</td>
      <td>{c[6]}</td>
    </tr>
  );
}

export default function History() {
  const { t } = useTranslation();
  const [records, setRecords] = useState<TestResult[]>([]);
  const [sortKey, setSortKey] = useState<SortKey>('timestamp');
  const [ascending, setAscending] = useState(false);

  useEffect(() => {
    let gone = false;
    invoke('get_history').then(
      (list) => {
        if (!gone) setRecords(list);
      },
      (err: unknown) => console.error(err),
    );
    return () => {
      gone = true;
    };
  }, []);

  const texts = useMemo(() => records.map(row_texts), [records]);
  const rows = useMemo(
    () => sorted_order(records, sortKey, ascending).map((i, place) => row_at(place, texts[i])),
    [records, texts, sortKey, ascending],
  );

  const sort_by = (key: SortKey) => {
    if (key === sortKey) {
      setAscending((a) => !a);
    } else {
      setSortKey(key);
      setAscending(false);
    }
  };

  const export_csv = async () => {
    try {
      const text = await invoke('export_csv');
      save_text(text, `korimbel-${Date.now()}.csv`, 'text/csv');
    } catch (err) {
      console.error('Export failed:', err);
    }
  };

  const clear_all = async () => {
    if (!confirm_box(t('history.confirm_clear'))) return;
    try {
      await invoke('clear_history');
      setRecords([]);
    } catch (err) {
      console.error(err);
    }
  };

  const none = records.length === 0;
  return (
    <div className="page">
      <div className="page-header">
        <h2>{t('history.title', { count: records.length })}</h2>
        <div style={buttons_style}>
          <button className="btn btn-secondary" onClick={export_csv} disabled={none}>
            {t('history.export_csv')}
          </button>
          <button className="btn btn-danger" onClick={clear_all} disabled={none}>
            {t('history.clear_all')}
          </button>
        </div>
      </div>

      {none ? (
        <div className="empty-state">
          <p className="empty-state-title">{t('history.empty_title')}</p>
          <p>{t('history.empty_desc')}</p>
        </div>
      ) : (
        <div className="table-wrap">
          <table>
            <thead>
              <tr>
                {COLUMNS.map((c) => (
                  <th key={c.key} onClick={() => sort_by(c.key)}>
                    {t(c.title)}
                    {c.key === sortKey ? (ascending ? ' ▲' : ' ▼') : ''}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>{rows}</tbody>
          </table>
        </div>
      )}
    </div>
  );
}
