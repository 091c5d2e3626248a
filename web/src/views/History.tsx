// Every stored test as a table sortable by any column, with CSV export and clearing.
import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { invoke, type TestResult } from '../bridge';
import { confirm_box, save_text } from '../browser';
import { fixed, local_date, plain, visible_name } from '../format';
import { sorted_order, type SortValue } from '../sort';

type Look = 'plain' | 'mono' | 'name' | 'upload' | 'download';

/** One column of the table: its header, what it orders by, and what its cell shows. */
export interface Column {
  /** Translation key of the header cell. */
  header: string;
  /** What a click on the header orders the rows by. */
  value(r: TestResult): SortValue;
  /** The cell's text, made once per record so that a sort does no formatting. */
  text(r: TestResult): string;
  look: Look;
}

export const COLUMNS: readonly Column[] = [
  {
    header: 'history.col_date',
    value: (r) => r.timestamp,
    text: (r) => local_date(r.timestamp),
    look: 'plain',
  },
  // Sorted by the name as stored; shown with its direction controls written out.
  {
    header: 'history.col_peer',
    value: (r) => r.remote_name,
    text: (r) => visible_name(String(r.remote_name)),
    look: 'name',
  },
  { header: 'history.col_ip', value: (r) => r.remote_ip, text: (r) => r.remote_ip, look: 'mono' },
  {
    header: 'history.col_upload',
    value: (r) => r.upload_mbps,
    text: (r) => fixed(r.upload_mbps, 1),
    look: 'upload',
  },
  {
    header: 'history.col_download',
    value: (r) => r.download_mbps,
    text: (r) => fixed(r.download_mbps, 1),
    look: 'download',
  },
  {
    header: 'history.col_latency',
    value: (r) => r.latency_avg_ms,
    text: (r) => `${fixed(r.latency_avg_ms, 2)} ms`,
    look: 'mono',
  },
  {
    header: 'history.col_duration',
    value: (r) => r.duration_secs,
    text: (r) => `${plain(r.duration_secs)}s × 2`,
    look: 'plain',
  },
];

const DATE_COLUMN = 0;

const CELL_CLASS: Record<Look, string | undefined> = {
  plain: undefined,
  mono: 'mono',
  name: 'name-cell',
  upload: undefined,
  download: undefined,
};

function cell(look: Look, text: string): ReactNode {
  switch (look) {
    case 'upload':
      return (
        <>
          <span className="val-upload">{text}</span> Mbps
        </>
      );
    case 'download':
      return (
        <>
          <span className="val-download">{text}</span> Mbps
        </>
      );
    case 'name':
      return <bdi>{text}</bdi>;
    default:
      return text;
  }
}

// A long history is drawn in chunks of rows that the web view lays out only while they are in
// view (content-visibility in the style sheet); laying out 10,000 rows at once holds the page for
// seconds. The chunks in view are written at once, the others a few a frame, so that no frame
// waits long for the rest. Adding a chunk costs about twice as much as rewriting the texts of one:
// the web view works out the style of every new element, in view or not.
export const CHUNK_ROWS = 50;
/** What one frame may do besides drawing: rewrite this many chunks, or add half as many. */
export const CHUNK_REWRITES_PER_FRAME = 6;
const NEW_CHUNK_COST = 2;

/** Positions into the records, one list per chunk, in display order. */
type Chunks = readonly (readonly number[])[];

function chunks_of(order: readonly number[]): Chunks {
  const out: number[][] = [];
  for (let i = 0; i < order.length; i += CHUNK_ROWS) out.push(order.slice(i, i + CHUNK_ROWS));
  return out;
}

/** The drawn chunks with those at `which` brought up to `target`, cut to the target's length. */
function with_chunks(drawn: Chunks, target: Chunks, which: readonly number[]): Chunks {
  const next: (readonly number[] | undefined)[] = drawn.slice(0, target.length);
  for (const k of which) if (k < target.length) next[k] = target[k];
  // A chunk is only ever drawn after the ones above it; this keeps that true whatever `which` holds.
  for (let k = 0; k < next.length; k++) next[k] ??= target[k];
  return next as Chunks;
}

/**
 * Which drawn chunks the window shows, kept up to date by an intersection observer. Asking a chunk
 * for its box instead would make the web view lay out the rows of every chunk it asks (tens of
 * milliseconds each), which is exactly the work that content-visibility spares.
 */
interface Sightings {
  observe(chunk: Element | null): void;
  /** The places of the drawn chunks in view; the first one when none is known to be. */
  in_view(table: HTMLElement | null): number[];
  stop(): void;
}

function watch_sightings(): Sightings {
  const seen = new Set<Element>();
  const io =
    typeof IntersectionObserver === 'undefined'
      ? null
      : new IntersectionObserver((entries) => {
          for (const e of entries) {
            if (e.isIntersecting) seen.add(e.target);
            else seen.delete(e.target);
          }
        });
  return {
    observe(chunk) {
      if (chunk && io) io.observe(chunk);
    },
    in_view(table) {
      const places: number[] = [];
      if (table && seen.size > 0) {
        table.querySelectorAll(':scope > .table-chunk').forEach((chunk, k) => {
          if (seen.has(chunk)) places.push(k);
        });
      }
      return places.length > 0 ? places : [0];
    },
    stop() {
      io?.disconnect();
      seen.clear();
    },
  };
}

interface ChunkProps {
  texts: readonly (readonly string[])[];
  order: readonly number[];
  observe(chunk: Element | null): void;
}

// Rows are keyed by their place in the chunk, not by the record's id: a sort then rewrites the
// texts of the rows in place, where rows keyed by id would be moved one by one, which costs far
// more in React and in the web view.
const Chunk = memo(function Chunk({ texts, order, observe }: ChunkProps) {
  const style = { '--rows': order.length } as CSSProperties;
  return (
    <div role="rowgroup" className="table-chunk" style={style} ref={observe}>
      {order.map((i, place) => (
        <div role="row" className="table-row" key={place}>
          {COLUMNS.map((c, k) => (
            <div role="cell" className={CELL_CLASS[c.look]} key={k}>
              {cell(c.look, texts[i][k])}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
});

interface Failure {
  lead: 'history.load_failed' | 'history.export_failed' | 'history.clear_failed';
  error: string;
}

const buttons_style = { display: 'flex', gap: 8 };

export default function History() {
  const { t } = useTranslation();
  const [records, setRecords] = useState<TestResult[]>([]);
  const [column, setColumn] = useState(DATE_COLUMN);
  const [ascending, setAscending] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [drawn, setDrawn] = useState<Chunks>([]);
  const drawn_count = useRef(0);
  drawn_count.current = drawn.length;
  const table = useRef<HTMLDivElement>(null);
  const [sightings] = useState(watch_sightings);
  useEffect(() => () => sightings.stop(), [sightings]);

  useEffect(() => {
    let gone = false;
    invoke('get_history').then(
      (list) => {
        if (!gone) setRecords(list);
      },
      (err: string) => {
        console.error(err);
        if (!gone) setFailure({ lead: 'history.load_failed', error: err });
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  const texts = useMemo(() => records.map((r) => COLUMNS.map((c) => c.text(r))), [records]);
  const target = useMemo(
    () => chunks_of(sorted_order(records.map(COLUMNS[column].value), ascending)),
    [records, column, ascending],
  );

  // Before the frame that shows the header's new mark: the chunks in view get their new rows in
  // the same frame; the rest follow a few a frame, top to bottom.
  useLayoutEffect(() => {
    const now = sightings.in_view(table.current);
    const rest = target.map((_, k) => k).filter((k) => !now.includes(k));
    setDrawn((d) => with_chunks(d, target, now));
    let frame = 0;
    const step = () => {
      const batch: number[] = [];
      for (let budget = CHUNK_REWRITES_PER_FRAME; budget > 0 && rest.length > 0;) {
        const k = rest.shift()!;
        budget -= k < drawn_count.current ? 1 : NEW_CHUNK_COST;
        batch.push(k);
      }
      flushSync(() => setDrawn((d) => with_chunks(d, target, batch)));
      if (rest.length > 0) frame = requestAnimationFrame(step);
    };
    // The first frame draws only what is in view.
    if (rest.length > 0) {
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(step);
      });
    }
    return () => cancelAnimationFrame(frame);
  }, [target, sightings]);

  const sort_by = (k: number) => {
    if (k === column) {
      setAscending((a) => !a);
    } else {
      setColumn(k);
      setAscending(false);
    }
  };

  const export_csv = async () => {
    try {
      const text = await invoke('export_csv');
      save_text(text, `korimbel-${Date.now()}.csv`, 'text/csv');
      setFailure(null);
    } catch (err) {
      console.error('Export failed:', err);
      setFailure({ lead: 'history.export_failed', error: err as string });
    }
  };

  const clear_all = async () => {
    if (!confirm_box(t('history.confirm_clear'))) return;
    try {
      await invoke('clear_history');
      setRecords([]);
      setFailure(null);
    } catch (err) {
      console.error(err);
      setFailure({ lead: 'history.clear_failed', error: err as string });
    }
  };

  const none = records.length === 0;
  return (
    <div className="page history-page">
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

      {failure && (
        <p className="history-error" role="alert">
          {t(failure.lead, { error: failure.error })}
        </p>
      )}

      {none ? (
        // A history that could not be read is not shown as an empty one.
        failure?.lead !== 'history.load_failed' && (
          <div className="empty-state">
            <p className="empty-state-title">{t('history.empty_title')}</p>
            <p>{t('history.empty_desc')}</p>
          </div>
        )
      ) : (
        <div className="table-wrap">
          <div role="table" className="history-table" ref={table}>
            <div role="rowgroup" className="table-head">
              <div role="row" className="table-row">
                {COLUMNS.map((c, k) => (
                  <div role="columnheader" key={c.header} onClick={() => sort_by(k)}>
                    {t(c.header)}
                    {k === column ? (ascending ? ' ▲' : ' ▼') : ''}
                  </div>
                ))}
              </div>
            </div>
            {drawn.map((order, k) => (
              <Chunk key={k} texts={texts} order={order} observe={sightings.observe} />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
