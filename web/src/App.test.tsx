// The placeholder frame renders the brand inside the app frame.
import { render, screen } from '@testing-library/react';
import { expect, it } from 'vitest';
import App from './App';

it('renders the frame with the brand', () => {
  const { container } = render(<App />);
  expect(container.querySelector('.app')).not.toBeNull();
  expect(screen.getByText('⚡ Korimbel')).toBeInTheDocument();
});
