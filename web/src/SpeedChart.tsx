// The live throughput chart of the Test and Results views. It is redrawn for every point, so
// everything but the data is built once and nothing is animated.
import {
  CartesianGrid,
  Legend,
  Line,
  LineChart,
  ResponsiveContainer,
  Tooltip,
  XAxis,
  YAxis,
} from 'recharts';
import { CHART_HEIGHT, type ChartPoint } from './chart';
import ChartTooltip from './ChartTooltip';

const margin = { top: 4, right: 20, left: 0, bottom: 22 };
const tick = { fill: '#777', fontSize: 11 };
const x_label = {
  value: 'Time (s)',
  position: 'insideBottom',
  offset: -14,
  fill: '#666',
  fontSize: 11,
} as const;
const y_label = {
  value: 'Mbps',
  angle: -90,
  position: 'insideLeft',
  offset: 12,
  fill: '#666',
  fontSize: 11,
} as const;
const y_domain: [number, 'auto'] = [0, 'auto'];
const legend_style = { paddingTop: 12, fontSize: 12 };
const tooltip = <ChartTooltip />;
const LINES = [
  { key: 'upload', name: 'Upload', colour: '#f97316' },
  { key: 'download', name: 'Download', colour: '#22c55e' },
] as const;

interface Props {
  data: ChartPoint[];
}

export default function SpeedChart({ data }: Props) {
  // Equal times (several pings in one tenth of a second) keep a slot each: with duplicated
  // categories allowed, the axis places points by their index and labels the slots with the time.
  return (
    <ResponsiveContainer width="100%" height={CHART_HEIGHT}>
      <LineChart data={data} margin={margin}>
        <CartesianGrid strokeDasharray="3 3" stroke="#2a2a2a" />
        <XAxis
          dataKey="time"
          type="category"
          allowDuplicatedCategory
          stroke="#555"
          tick={tick}
          label={x_label}
        />
        <YAxis
          type="number"
          domain={y_domain}
          width={58}
          stroke="#555"
          tick={tick}
          label={y_label}
        />
        <Tooltip content={tooltip} isAnimationActive={false} />
        <Legend wrapperStyle={legend_style} />
        {LINES.map((line) => (
          <Line
            key={line.key}
            type="monotone"
            dataKey={line.key}
            name={line.name}
            stroke={line.colour}
            strokeWidth={2}
            dot={false}
            connectNulls={false}
            isAnimationActive={false}
          />
        ))}
      </LineChart>
    </ResponsiveContainer>
  );
}
