// One finished test, entirely from the history entry's state: figures, chart, details, ways on.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router-dom';
import { fixed, local_date, plain, visible_name } from '../format';
import { read_results_state } from '../navstate';
import SpeedChart from '../LazySpeedChart';

const title_style = { fontSize: '1.25rem', marginBottom: 22 };
const chart_style = { marginBottom: 20 };

export default function Results() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const shown = read_results_state(location.state);
  const missing = shown === undefined;
  // Once per showing: the move may not repeat when navigate changes identity on the way out.
  const moved_home = useRef(false);

  useEffect(() => {
    if (missing && !moved_home.current) {
      moved_home.current = true;
      navigate('/');
    }
  }, [missing, navigate]);

  if (!shown) return null;
  const { result: r, chartData } = shown;
  const latency = [r.latency_min_ms, r.latency_avg_ms, r.latency_max_ms]
    .map((v) => fixed(v, 2))
    .join(' / ');

  return (
    <div className="page results-page">
      <h2 style={title_style}>{t('results.title')}</h2>

      <div className="metrics-grid">
        <div className="metric-card upload">
          <div className="metric-label">{t('results.upload')}</div>
          <div className="metric-num upload">{fixed(r.upload_mbps, 1)}</div>
          <div className="metric-unit-small">Mbps</div>
        </div>
        <div className="metric-card download">
          <div className="metric-label">{t('results.download')}</div>
          <div className="metric-num download">{fixed(r.download_mbps, 1)}</div>
          <div className="metric-unit-small">Mbps</div>
        </div>
        <div className="metric-card latency">
          <div className="metric-label">{t('results.latency_avg')}</div>
          <div className="metric-num latency">{fixed(r.latency_avg_ms, 2)}</div>
          <div className="metric-unit-small">ms</div>
        </div>
      </div>

      {chartData.length > 0 && (
        <div className="chart-box" style={chart_style}>
          <SpeedChart data={chartData} />
        </div>
      )}

      <div className="detail-card">
        <div className="detail-row">
          <span className="detail-key">{t('results.latency_detail')}</span>
          <span className="mono">{latency} ms</span>
        </div>
        <div className="detail-row">
          <span className="detail-key">{t('results.jitter')}</span>
          <span className="mono">{fixed(r.latency_jitter_ms, 2)} ms</span>
        </div>
        <div className="detail-row">
          <span className="detail-key">{t('results.peer')}</span>
          <span>
            <bdi>{visible_name(r.remote_name)}</bdi>
          </span>
        </div>
        <div className="detail-row">
          <span className="detail-key">{t('results.ip')}</span>
          <span className="mono">{r.remote_ip}</span>
        </div>
        <div className="detail-row">
          <span className="detail-key">{t('results.duration')}</span>
          <span>{plain(r.duration_secs)}s</span>
        </div>
        <div className="detail-row">
          <span className="detail-key">{t('results.tested_at')}</span>
          <span>{local_date(r.timestamp)}</span>
        </div>
      </div>

      <div className="action-row">
        <button className="btn btn-primary" onClick={() => navigate('/')}>
          {t('results.test_again')}
        </button>
        <button className="btn btn-secondary" onClick={() => navigate('/history')}>
          {t('results.view_history')}
        </button>
      </div>
    </div>
  );
}
