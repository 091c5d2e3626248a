// Stand-ins for the chart library in view tests: the DOM cannot measure, so the chart only
// records what it was given.
import type { ReactNode } from 'react';
import type { ChartPoint } from '../chart';

export const drawn: { data: ChartPoint[][] } = { data: [] };

export function ResponsiveContainer({ children }: { children?: ReactNode }) {
  return <div data-testid="chart">{children}</div>;
}

export function LineChart({ data }: { data: ChartPoint[] }) {
  drawn.data.push(data);
  return <svg data-points={data.length} />;
}

const nothing = () => null;
export const CartesianGrid = nothing;
export const Legend = nothing;
export const Line = nothing;
export const Tooltip = nothing;
export const XAxis = nothing;
export const YAxis = nothing;
