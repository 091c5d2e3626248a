// The page's frame: navigation bar with the brand above the main area that the views fill.
export default function App() {
  return (
    <div className="app">
      <nav className="navbar">
        <a className="navbar-brand" href="/">
          ⚡ Korimbel
        </a>
        <div className="navbar-spacer" />
      </nav>
      <main className="main-content" />
    </div>
  );
}
