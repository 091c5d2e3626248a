// The speed chart as the views place it. Its module, with the whole chart library, is fetched the
// first time a view shows a chart: Home is drawn without parsing or running any of it.
import { lazy, Suspense } from 'react';
import { CHART_HEIGHT, type ChartPoint } from './chart';

// The chart's own height, held while its module arrives, so that nothing below it moves.
const waiting = { height: CHART_HEIGHT };

function NoChart() {
  return <div style={waiting} />;
}

// The module is embedded in the program, so a failed load means a broken build: the view goes on
// without its chart rather than losing everything else it shows.
const SpeedChart = lazy(() =>
  import('./SpeedChart').catch((err: unknown) => {
    console.error(err);
    return { default: NoChart };
  }),
);

export default function LazySpeedChart({ data }: { data: ChartPoint[] }) {
  return (
    <Suspense fallback={<NoChart />}>
      <SpeedChart data={data} />
    </Suspense>
  );
}
