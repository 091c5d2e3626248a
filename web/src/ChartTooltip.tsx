// The speed chart's tooltip: the slot's time and the value of each line drawn there.
import { tooltip_text, type TooltipItem } from './chart';

const box = {
  background: '#1a1a1a',
  border: '1px solid #333',
  borderRadius: 8,
  fontSize: 12,
  padding: '6px 10px',
} as const;

interface Props {
  active?: boolean;
  label?: unknown;
  payload?: readonly TooltipItem[];
}

export default function ChartTooltip({ active, label, payload }: Props) {
  if (!active) return null;
  const text = tooltip_text(label, payload);
  if (!text) return null;
  return (
    <div style={box}>
      <div style={{ color: '#888' }}>{text.title}</div>
      {text.lines.map((line) => (
        <div key={line.key} style={{ color: '#ccc' }}>
          {line.text}
        </div>
      ))}
    </div>
  );
}
